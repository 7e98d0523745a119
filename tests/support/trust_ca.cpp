// trust_ca.exe CERT.der: adds a DER certificate to the current user's ROOT store of the Wine
// prefix it runs in, so the library's HTTPS requests to the development collector verify
// normally. The host's own trust store is never involved: the certificate lands in the prefix's
// registry only.
//
// Exit codes: 0 added (or already there), 1 usage, 2 unreadable file, 3 store error.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: trust_ca CERT.der\n");
        return 1;
    }
    HANDLE file =
        CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"trust_ca: cannot open %ls (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    std::vector<BYTE> der;
    LARGE_INTEGER size = {};
    // A certificate is a few kilobytes; anything past 1 MiB is not one.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > (1 << 20)) {
        CloseHandle(file);
        fwprintf(stderr, L"trust_ca: %ls has no usable size\n", argv[1]);
        return 2;
    }
    der.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    BOOL ok = ReadFile(file, der.data(), static_cast<DWORD>(der.size()), &read, nullptr);
    CloseHandle(file);
    if (!ok || read != der.size()) {
        fwprintf(stderr, L"trust_ca: cannot read %ls\n", argv[1]);
        return 2;
    }

    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        fwprintf(stderr, L"trust_ca: cannot open the ROOT store (error %lu)\n", GetLastError());
        return 3;
    }
    PCCERT_CONTEXT added = nullptr;
    ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added);
    DWORD error = GetLastError();
    if (added != nullptr) CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    if (!ok) {
        fwprintf(stderr, L"trust_ca: cannot add the certificate (error 0x%08lx)\n", error);
        return 3;
    }
    return 0;
}
