// UTF8File: buffered file stream with localisable errors.
#include "textkit/utf8file.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "prodinfo/replace_file.h"
#include "textkit/bag.h"
#include "textkit/ttt.h"

namespace {

// Ids of the text library's dictionary used by the file layer.
enum FileErrorId {
    ID_CLOSE = 3,
    ID_OPEN = 4,
    ID_MKDIR = 8,
    ID_REMOVE = 9,
    ID_RMDIR = 10,
    ID_WRITE_NO_ERRNO = 12,
    ID_ERRNO_NUMBER = 17,
    ID_NO_MEMORY = 23,
    ID_FILE_NAME = 25,
    ID_READ = 26,
    ID_SEEK = 27,
    ID_ERRNO_TEXT = 28,
    ID_TOO_LARGE = 29,
    ID_SHORT_FILE = 32,
    ID_WRITE = 35,
    ID_FLUSH = 38,
};

const char* const kModes[] = {"rb", "wb", "rb+"};

// The file a path finally names: symbolic links followed (relative ones from their own
// directory), at most 40 of them, as the kernel does; the last name need not exist.
std::string finalTarget(const char* path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        char link[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) break;
        link[n] = 0;
        const size_t slash = at.rfind('/');
        at = link[0] == '/' || slash == std::string::npos ? std::string(link) : at.substr(0, slash + 1) + link;
    }
    return at;
}

// What open(2) would give a new file: 0666 less the process's umask (read without
// changing it; 022 when the kernel does not tell).
mode_t newFileMode() {
    mode_t mask = 022;
    if (FILE* status = fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned int value = 0;
        while (fgets(line, sizeof line, status) != nullptr)
            if (sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value);
        fclose(status);
    }
    return 0666 & ~mask;
}

}  // namespace

UTF8File::~UTF8File() {
    raise_ = false;
    close();
}

bool UTF8File::fail(int id, int systemError, const char* path) const {
    if (!raise_) return false;
    TTT message(LOC_DICT_TEXTKIT, id);
    if (path == nullptr) path = path_.get();
    if (path != nullptr && *path != 0) message.text(LOC_DICT_TEXTKIT, ID_FILE_NAME).arg(path);
    if (systemError > 0) {
        const char* description = strerrordesc_np(systemError);
        if (description != nullptr)
            message.text(LOC_DICT_TEXTKIT, ID_ERRNO_TEXT).arg(description);
        else
            message.text(LOC_DICT_TEXTKIT, ID_ERRNO_NUMBER).arg(systemError);
    }
    throw message;
}

bool UTF8File::open(const char* path, Mode mode) {
    close();
    path_ = path;
    errno = 0;
    if (path == nullptr || *path == 0) return fail(ID_OPEN, ENOENT);
    if (mode < READ || mode > READWRITE) return fail(ID_OPEN, EINVAL);
    stream_ = fopen(path, kModes[mode]);
    if (stream_ == nullptr) return fail(ID_OPEN, errno);
    return true;
}

bool UTF8File::close() {
    if (stream_ == nullptr) return true;
    errno = 0;
    int rc = fclose(stream_);
    stream_ = nullptr;
    if (rc != 0) return fail(ID_CLOSE, errno);
    return true;
}

bool UTF8File::read(void* buffer, size_t length) {
    if (length == 0) return true;
    if (stream_ == nullptr) return fail(ID_READ, EBADF);
    errno = 0;
    if (fread(buffer, 1, length, stream_) == length) return true;
    if (ferror(stream_) && errno > 0) return fail(ID_READ, errno);
    return fail(ID_SHORT_FILE, 0);
}

bool UTF8File::write(const void* data, size_t length) {
    if (length == 0) return true;
    if (stream_ == nullptr) return fail(ID_WRITE, EBADF);
    errno = 0;
    if (fwrite(data, 1, length, stream_) == length) return true;
    if (errno > 0) return fail(ID_WRITE, errno);
    return fail(ID_WRITE_NO_ERRNO, 0);
}

bool UTF8File::write(const char* text) { return text == nullptr || write(text, strlen(text)); }

bool UTF8File::write(const ChPair& span) { return write(span.begin, span.length()); }

bool UTF8File::flush() {
    errno = 0;
    if (stream_ == nullptr || fflush(stream_) != 0) return fail(ID_FLUSH, errno);
    return true;
}

int64_t UTF8File::pos() { return stream_ != nullptr ? ftello(stream_) : -1; }

bool UTF8File::seek(int64_t offset, int whence) {
    errno = 0;
    if (stream_ == nullptr || fseeko(stream_, offset, whence) != 0) return fail(ID_SEEK, errno);
    return true;
}

int64_t UTF8File::size() {
    int64_t here = pos();
    if (here < 0) {
        fail(ID_SEEK, errno);
        return -1;
    }
    if (!seek(0, SEEK_END)) return -1;
    int64_t end = pos();
    if (!seek(here, SEEK_SET)) return -1;
    return end;
}

int64_t UTF8File::checkSize(int64_t limit) {
    int64_t length = size();
    if (length < 0) return -1;
    if (length > limit) {
        fail(ID_TOO_LARGE, 0);
        return -1;
    }
    return length;
}

bool UTF8File::readLine(char* buffer, int size, bool* endOfFile) {
    if (endOfFile != nullptr) *endOfFile = false;
    if (buffer == nullptr || size <= 0) return fail(ID_READ, EINVAL);
    buffer[0] = 0;
    if (stream_ == nullptr) return fail(ID_READ, EBADF);
    int stored = 0;
    errno = 0;
    for (;;) {
        int c = getc(stream_);
        if (c == EOF) {
            if (ferror(stream_)) {
                buffer[stored] = 0;
                return fail(ID_READ, errno);
            }
            clearerr(stream_);
            if (endOfFile != nullptr) *endOfFile = true;
            break;
        }
        if (c == '\n') break;
        if (c == '\r') continue;
        buffer[stored++] = static_cast<char>(c);
        if (stored == size - 1) {
            // Full: a line feed (after any carriage returns) right behind still ends this line.
            int next;
            while ((next = getc(stream_)) == '\r') {
            }
            if (next != '\n' && next != EOF) ungetc(next, stream_);
            if (next == EOF) clearerr(stream_);
            break;
        }
    }
    buffer[stored] = 0;
    return true;
}

bool UTF8File::mkdir(const char* path) {
    errno = 0;
    if (path == nullptr || *path == 0) return fail(ID_MKDIR, ENOENT, path);
    if (::mkdir(path, 0755) == 0) return true;
    int error = errno;
    struct stat st;
    if (error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return fail(ID_MKDIR, error, path);
}

bool UTF8File::rmdir(const char* path) {
    errno = 0;
    if (path == nullptr || *path == 0) return fail(ID_RMDIR, ENOENT, path);
    if (::rmdir(path) == 0 || errno == ENOENT) return true;
    return fail(ID_RMDIR, errno, path);
}

bool UTF8File::remove(const char* path) {
    errno = 0;
    if (path == nullptr || *path == 0) return fail(ID_REMOVE, ENOENT, path);
    if (::unlink(path) == 0 || errno == ENOENT) return true;
    return fail(ID_REMOVE, errno, path);
}

bool UTF8File::rename(const char* from, const char* to) {
    return from != nullptr && to != nullptr && ::rename(from, to) == 0;
}

bool UTF8File::exist(const char* path) {
    struct stat st;
    return path != nullptr && *path != 0 && stat(path, &st) == 0;
}

bool UTF8File::info(const char* path, Info& out) { return path != nullptr && *path != 0 && stat(path, &out) == 0; }

bool UTF8File::push(const Bag& bag) {
    uint32_t size = static_cast<uint32_t>(bag.size());
    return write(&size, 4) && write(bag.data(), bag.size());
}

bool UTF8File::pop(Bag& bag) {
    uint32_t size;
    if (!read(&size, 4)) return false;
    if (size == 0) {
        bag.clear();
        return true;
    }
    // A record longer than the rest of the file is refused before anything is allocated.
    int64_t here = stream_ != nullptr ? ftello(stream_) : -1;
    if (here >= 0 && fseeko(stream_, 0, SEEK_END) == 0) {
        int64_t end = ftello(stream_);
        fseeko(stream_, here, SEEK_SET);
        if (end >= here && static_cast<uint64_t>(end - here) < size) return fail(ID_SHORT_FILE, 0);
    }
    // A Bag holds at most INT_MAX bytes; a larger record cannot be held.
    char* data = size <= INT_MAX ? new (std::nothrow) char[size] : nullptr;
    if (data == nullptr) return fail(ID_NO_MEMORY, 0);
    if (!read(data, size)) {
        delete[] data;
        return false;
    }
    bag.setBuffer(data, static_cast<int>(size));
    return true;
}

int64_t UTF8File::load(const char* path, ArrayHolder<char>& out, int64_t limit, bool terminate) {
    out.reset();
    UTF8File file(true);
    file.open(path, READ);
    int64_t size = file.checkSize(limit);
    int64_t bytes = size + (terminate ? 1 : 0);
    if (bytes > 0) {
        char* data = static_cast<uint64_t>(bytes) <= SIZE_MAX ? new (std::nothrow) char[bytes] : nullptr;
        if (data == nullptr) file.fail(ID_NO_MEMORY, 0);
        out.reset(data);
        file.read(data, static_cast<size_t>(size));
        if (terminate) data[size] = 0;
    }
    file.close();
    return size;
}

int64_t UTF8File::load(const char* path, std::string& out, int64_t limit) {
    UTF8File file(true);
    file.open(path, READ);
    int64_t size = file.checkSize(limit);
    try {
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        file.fail(ID_NO_MEMORY, 0);
    }
    file.read(&out[0], static_cast<size_t>(size));
    file.close();
    return size;
}

int64_t UTF8File::load(const char* path, Bag& out, int64_t limit, bool terminate) {
    ArrayHolder<char> holder;
    int64_t size = load(path, holder, limit > INT_MAX - 1 ? INT_MAX - 1 : limit, terminate);
    out.setBuffer(holder.release(), static_cast<int>(size), static_cast<int>(size));
    return size;
}

int64_t UTF8File::load(const char* path, ChArr& out, int64_t limit, bool terminate) {
    ArrayHolder<char> holder;
    int64_t size = load(path, holder, limit, terminate);
    out.adopt(holder.release());
    return size;
}

void UTF8File::save(const char* path, const void* data, size_t length) {
    UTF8File file(true);
    file.open(path, WRITE);
    file.write(data, length);
    file.close();
}

void UTF8File::save(const char* path, const Bag& bag) { save(path, bag.data(), bag.size()); }

void UTF8File::replace(const char* path, const void* data, size_t length) {
    UTF8File reporter(true);
    if (path == nullptr || *path == 0) reporter.fail(ID_OPEN, ENOENT);
    const int error = prodinfo::replaceFile(finalTarget(path), std::string_view(static_cast<const char*>(data), length),
                                            newFileMode(), prodinfo::ReplaceMode::KeepExistingAndOwner);
    if (error != 0) reporter.fail(ID_WRITE, error, path);
}

void UTF8File::save(const char* path, const std::string& text) { save(path, text.data(), text.size()); }
