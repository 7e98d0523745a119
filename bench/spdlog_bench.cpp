// The peer's side of the benchmark: an asynchronous logger of the spdlog library (header-only, the
// same compiler and static runtime as GorseLogger) with one worker thread, a queue of 8192 slots
// that blocks when full, and a sink that drops everything. Same modes, same load shape and same
// output lines as gorse_bench.exe, so bench/bench.py can set the two side by side.
//
//   spdlog_bench.exe cost      info() cost: 1 thread x 20,000 calls, 8 threads x 5,000
//   spdlog_bench.exe init      time to make the thread pool and the logger
//   spdlog_bench.exe idle      makes the logger when told to, then stays idle
//   spdlog_bench.exe memory    working set growth of making the logger, per queue slot
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"

namespace bench = gorse::bench;

namespace {

constexpr size_t kQueueSlots = 8192;

std::shared_ptr<spdlog::logger> makeLogger() {
    spdlog::init_thread_pool(kQueueSlots, 1);
    return spdlog::create_async<spdlog::sinks::null_sink_mt>("bench");
}

int usage() {
    std::fprintf(stderr, "usage: spdlog_bench.exe cost|init|idle|memory\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];

    if (mode == "cost") {
        std::shared_ptr<spdlog::logger> logger = makeLogger();
        bench::runCostSeries([&logger](const std::string& message) { logger->info(message); });
        bench::endNow(0);
    }
    if (mode == "init") {
        const LONGLONG start = bench::nowTicks();
        std::shared_ptr<spdlog::logger> logger = makeLogger();
        const double us = bench::microsecondsSince(start);
        std::printf("thread pool and async logger made in %.3f ms\n", us / 1000);
        bench::result("init.ms", us / 1000);
        bench::endNow(0);
    }
    if (mode == "idle") {
        bench::say("READY");
        if (!bench::awaitLine()) return 1;
        std::shared_ptr<spdlog::logger> logger = makeLogger();
        logger->info("started");
        bench::say("STARTED");
        bench::awaitLine();
        bench::endNow(0);
    }
    if (mode == "memory") {
        // The queue is allocated whole when the pool is made; records never pile up beyond it
        // (a full queue blocks the caller), so its cost per slot is the figure to compare.
        const double before = bench::workingSetBytes();
        std::shared_ptr<spdlog::logger> logger = makeLogger();
        for (size_t i = 0; i < kQueueSlots; ++i) logger->info("pending " + std::to_string(i));
        Sleep(200);
        const double after = bench::workingSetBytes();
        std::printf("queue of %zu slots: working set %.0f -> %.0f bytes; one slot is %zu bytes\n", kQueueSlots, before,
                    after, sizeof(spdlog::details::async_msg));
        bench::result("memory.records", static_cast<double>(kQueueSlots));
        bench::result("memory.bytes_before", before);
        bench::result("memory.bytes_after", after);
        bench::result("memory.slot_sizeof", static_cast<double>(sizeof(spdlog::details::async_msg)));
        bench::endNow(0);
    }
    return usage();
}
