// Test helpers: an argument vector made of words, and a stream that collects
// what the framework prints.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sawatch/cli.h"

namespace sawtest {

// Words kept alive with a writable argv over them (argv[0] is the program).
class Argv {
public:
    Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_) ptrs_.push_back(&w[0]);
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }
    // The words after argv[0].
    cli::argsi_t rest() { return cli::argsi_t{ptrs_.data() + 1, ptrs_.data() + words_.size()}; }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// A memory stream for cli::out_t; text() closes it and gives what was written.
class Captured {
public:
    Captured() : stream_(open_memstream(&data_, &size_)) {}
    ~Captured() {
        if (stream_ != nullptr) fclose(stream_);
        free(data_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    cli::out_t out() const { return cli::out_t{stream_}; }
    std::string text() {
        if (stream_ != nullptr) {
            fclose(stream_);
            stream_ = nullptr;
        }
        return std::string(data_ != nullptr ? data_ : "", size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

}  // namespace sawtest
