// sumverify: checks the files of a hash list, reports to stderr and the system log.
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "basekit/hash_file_checker.h"
#include "system_log.h"

namespace {

void printUsage(const char* program) {
    std::cerr << "Checks hash of files" << std::endl
              << "Usage:" << std::endl
              << program << " <filelist.hash>" << std::endl
              << "Where filelist.hash file format is:" << std::endl
              << "    filename1(full path)=<hash value (64 chars)>" << std::endl
              << "    ..." << std::endl
              << "    filenameN(full path)=<hash value (64 chars)>" << std::endl
              << "return codes:" << std::endl
              << "    0 - OK." << std::endl
              << "    1 - Invalid command line argument." << std::endl
              << "   -1 - Hash summ of file is invalid." << std::endl
              << "   -2 - Other error occured during execution." << std::endl
              << "All abnormal events are logged to cerr and System Log." << std::endl;
}

int check(const char* listPath, HashFileChecker::Statistics& stats) {
    try {
        std::ostringstream text;
        text << std::endl;
        HashFileChecker::CheckFiles(listPath, text, &stats);
        std::cerr << text.str();
        if (stats.changed > 0 || stats.notFound > 0 || stats.notAccessed > 0) {
            system_log_error_msg(text.str().c_str());
            return stats.changed > 0 ? -1 : -2;
        }
        system_log_info_msg(text.str().c_str());
        return 0;
    } catch (const HashFileChecker::FileIOException& e) {
        std::ostringstream logText;
        logText << std::endl << "FileIO Error: " << e.message << " File-[" << e.fileName << "] ErrCode- " << e.errCode;
        system_log_error_msg(logText.str().c_str());
        std::cerr << "FileIO Error: " << e.message << std::endl
                  << "File-[" << e.fileName << "]"
                  << " ErrCode-" << e.errCode << std::endl;
    } catch (...) {
        system_log_error_msg("Unhandled exception: ???");
        std::cerr << "Unhandled exception: ???" << std::endl;
    }
    return -2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "-h") == 0) {
        printUsage(argv[0]);
        return 1;
    }
    if (system_log_init("sumverify") != 0) {
        std::cerr << std::endl << "failed to initialize system log" << std::endl;
        return -2;
    }
    HashFileChecker::Statistics stats;
    int status = check(argv[1], stats);
    std::cout << std::endl
              << "Files processed:     " << stats.processed << std::endl
              << "   Intact      Files: " << stats.processed - stats.changed - stats.notFound - stats.notAccessed
              << std::endl
              << "   Changed     Files: " << stats.changed << std::endl
              << "   NotFound    Files: " << stats.notFound << std::endl
              << "   NotAccessed Files: " << stats.notAccessed << std::endl;
    system_log_fini();
    return status;
}
