// What the unit tests share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "util/file.h"
#include "util/json.h"

namespace velmora {

/// The message and its causes, joined by " <- ". Empty for a success.
template <class T, class E>
std::string failure_of(const Result<T, E>& result) {
    if (result) return "";
    const Error& error = result.error();
    std::string text = error.message();
    for (const auto& cause : error.causes()) text += " <- " + cause;
    return text;
}

/// The value, or an exception that fails the test with the error's text.
template <class T, class E>
T must(Result<T, E> result) {
    if (!result) throw std::runtime_error(failure_of(result));
    return *std::move(result);
}

inline json::Value parsed(std::string_view text) { return must(json::parse(text)); }

/// Runs each test in an empty directory of its own.
class InTempDir : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
        std::filesystem::current_path(dir_);
    }

    void TearDown() override {
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir_);
    }

    static Path write(const Path& path, std::string_view content) {
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string read(const Path& path) { return must(util::read_file(path)); }

private:
    std::string dir_ = testing::TempDir() + "velmora-test.XXXXXX";
};

}  // namespace velmora
