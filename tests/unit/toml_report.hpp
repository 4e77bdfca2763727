// For the tests of every TOML reader (config.toml, fleet.toml, ...): the reader's report of a
// document that must fail, and the message alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

namespace karvo::test_support {

// The full report (position, quoted line, message) of KarvoError::TomlParse that `parse(doc)`
// must throw; a document that reads is a test failure.
template <typename Parse>
std::string toml_report_of(Parse parse, const std::string& doc) {
    try {
        parse(doc);
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::TomlParse);
        return e.detail();
    }
    ADD_FAILURE() << "document was accepted:\n" << doc;
    return {};
}

// The report's last line: the message alone.
inline std::string toml_message(std::string report) {
    if (!report.empty() && report.back() == '\n') report.pop_back();
    const auto nl = report.rfind('\n');
    return report.substr(nl == std::string::npos ? 0 : nl + 1);
}

}  // namespace karvo::test_support
