// A plain TCP server on 127.0.0.1, on a port the system picks, for the exchanges the development
// collector cannot script: a peer that accepts and never speaks (not even TLS), an answer that
// drips in byte by byte, a Content-Length that lies, and a plain-HTTP target for redirects that
// must never be followed. Each accepted connection is handed to the test's handler on a thread of
// its own; every connection stays open until the server is destroyed, which closes them all, so
// an exchange still blocked on one of them lets go when the test ends.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gorse {
namespace test {

class LocalServer {
public:
    // Gets the accepted socket and an event that is set when the server shuts down (wait on it
    // instead of sleeping). The socket's receive limit is 2 s, so a read never holds the handler.
    using Handler = std::function<void(SOCKET, HANDLE stop)>;

    explicit LocalServer(Handler handler = Handler()) : handler_(std::move(handler)) {
        WSADATA wsa;
        started_ = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener_ == INVALID_SOCKET) return;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LocalServer() {
        SetEvent(stop_);
        if (acceptor_.joinable()) acceptor_.join();
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        for (std::thread& t : handlers_) t.join();
        for (SOCKET s : sockets_) closesocket(s);
        CloseHandle(stop_);
        if (started_) WSACleanup();
    }

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    bool listening() const { return port_ != 0; }
    unsigned short port() const { return port_; }
    // "<scheme>://127.0.0.1:<port><path>"
    std::wstring url(const wchar_t* scheme, const wchar_t* path) const {
        return std::wstring(scheme) + L"://127.0.0.1:" + std::to_wstring(port_) + path;
    }
    int connections() const { return connections_.load(); }

    // Reads what the client sent up to the end of its header block (or 2 s of silence).
    static std::string readRequestHead(SOCKET s) {
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int got = recv(s, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        return head;
    }
    static bool sendText(SOCKET s, const std::string& text) {
        return send(s, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
    }

private:
    void acceptLoop() {
        // Polls rather than relying on closesocket to end a blocked accept on another thread.
        while (WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(listener_, &readable);
            timeval wait = {0, 100000};
            if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) continue;
            DWORD limit = 2000;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
            ++connections_;
            std::lock_guard<std::mutex> hold(lock_);
            sockets_.push_back(s);
            if (handler_) handlers_.emplace_back([this, s] { handler_(s, stop_); });
        }
    }

    Handler handler_;
    bool started_ = false;
    HANDLE stop_ = nullptr;
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<SOCKET> sockets_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

}  // namespace test
}  // namespace gorse
