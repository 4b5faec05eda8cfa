// The kit's configuration maps and logging.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <errno.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "jk/jk_kit.h"

namespace jk {
namespace {

std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

bool readWhole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) return false;
    text = all.str();
    return true;
}

// "key=value" pairs of a properties text, in order.
template <class F>
void forEachProperty(const std::string& text, Logger* logger, F fn) {
    std::istringstream lines(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            log(logger, kLogWarning, "line %u without a key and value skipped", number);
            continue;
        }
        fn(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
}

const char kWorkerPrefix[] = "worker.";
const char kReferenceSuffix[] = ".reference";
constexpr int kMaxReferenceDepth = 20;

}  // namespace

void log(Logger* logger, int level, const char* format, ...) {
    if (logger == nullptr || logger->output == nullptr || level < logger->level) return;
    char line[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
    (void)logger->output(logger, level, static_cast<size_t>(n), line);  // nowhere to report a lost line
}

// ---- property map ----

void PropertyMap::set(const std::string& key, const std::string& value) { values_[key] = value; }

bool PropertyMap::readFile(const std::string& path, Logger* logger) {
    std::string text;
    if (!readWhole(path, text)) return false;
    readText(text, logger);
    return true;
}

void PropertyMap::readText(const std::string& text, Logger* logger) {
    forEachProperty(text, logger, [this](const std::string& k, const std::string& v) { set(k, v); });
}

bool PropertyMap::resolveReferences(Logger* logger) {
    // Workers that carry a reference, resolved deepest first by recursion.
    std::set<std::string> done;
    std::function<bool(const std::string&, int)> resolve = [&](const std::string& worker, int depth) -> bool {
        if (done.count(worker) != 0) return true;
        if (depth > kMaxReferenceDepth) {
            log(logger, kLogError, "reference chain of %s too deep or circular", worker.c_str());
            return false;
        }
        const std::string* target = get(worker + kReferenceSuffix);
        if (target == nullptr) {
            done.insert(worker);
            return true;
        }
        const std::string from = *target;
        if (from.compare(0, sizeof kWorkerPrefix - 1, kWorkerPrefix) != 0 || from == worker) {
            log(logger, kLogError, "%s refers to %s, which is not another worker", worker.c_str(), from.c_str());
            return false;
        }
        if (!resolve(from, depth + 1)) return false;
        const std::string prefix = from + ".";
        bool any = false;
        std::vector<std::pair<std::string, std::string>> copies;
        for (auto it = values_.lower_bound(prefix);
             it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            any = true;
            const std::string rest = it->first.substr(prefix.size());
            if (rest == "reference") continue;
            if (values_.count(worker + "." + rest) == 0) copies.emplace_back(worker + "." + rest, it->second);
        }
        if (!any) {
            log(logger, kLogError, "%s refers to %s, which has no properties", worker.c_str(), from.c_str());
            return false;
        }
        for (auto& c : copies) values_[c.first] = c.second;
        done.insert(worker);
        return true;
    };
    std::vector<std::string> referring;
    const size_t suffix = sizeof kReferenceSuffix - 1;
    for (const auto& kv : values_)
        if (kv.first.compare(0, sizeof kWorkerPrefix - 1, kWorkerPrefix) == 0 && kv.first.size() > suffix &&
            kv.first.compare(kv.first.size() - suffix, suffix, kReferenceSuffix) == 0)
            referring.push_back(kv.first.substr(0, kv.first.size() - suffix));
    bool ok = true;
    for (const std::string& w : referring) ok = resolve(w, 0) && ok;
    return ok;
}

const std::string* PropertyMap::get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::string PropertyMap::getString(const std::string& key, const std::string& fallback) const {
    const std::string* v = get(key);
    return v == nullptr ? fallback : *v;
}

long PropertyMap::getInt(const std::string& key, long fallback, long min, long max) const {
    const std::string* v = get(key);
    if (v == nullptr || v->empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = strtol(v->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < min || n > max) return fallback;
    return n;
}

std::vector<std::string> PropertyMap::workerList() const {
    std::vector<std::string> names;
    const std::string* list = get("worker.list");
    if (list == nullptr) return names;
    std::istringstream in(*list);
    std::string name;
    while (std::getline(in, name, ',')) {
        name = trim(name);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// ---- URI map ----

bool UriMap::load(Logger* logger) {
    std::string text;
    if (!readWhole(file_, text)) {
        log(logger, kLogError, "Unable to read URI map %s.", file_.c_str());
        return false;
    }
    rules_.clear();
    forEachProperty(text, logger, [this](const std::string& k, const std::string& v) { rules_.emplace_back(k, v); });
    return true;
}

std::string UriMap::map(const std::string& uri) const {
    for (const auto& r : rules_) {
        const std::string& pattern = r.first;
        if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
            if (uri.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return r.second;
        } else if (uri == pattern) {
            return r.second;
        }
    }
    return std::string();
}

}  // namespace jk
