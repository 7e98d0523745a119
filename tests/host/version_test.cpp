// getProjectVersion in a host process: built twice, once with a version resource (file version
// 1.2.3.4) and once without, with the expected text given at compile time.
#include <gtest/gtest.h>

#include <GorseLogger.h>

using namespace gorse::logger;

#ifndef GORSE_EXPECTED_VERSION
#error GORSE_EXPECTED_VERSION must name the file version of this program
#endif

TEST(GORSE_VERSION_SUITE, EmptyVersionIsTakenFromTheExecutable) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectVersion("");
    EXPECT_STREQ(config->getProjectVersion(), GORSE_EXPECTED_VERSION);
    EXPECT_STREQ(config->getProjectVersion(), GORSE_EXPECTED_VERSION);  // kept, not read again
}

TEST(GORSE_VERSION_SUITE, AnExplicitVersionWins) {
    GorseLoggerConfiguration config;
    config.setProjectVersion("9.8.7");
    EXPECT_STREQ(config.getProjectVersion(), "9.8.7");
    config.setProjectVersion(nullptr);
    EXPECT_STREQ(config.getProjectVersion(), GORSE_EXPECTED_VERSION);
}
