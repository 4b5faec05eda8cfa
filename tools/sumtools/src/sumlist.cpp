// sumlist: prints the hash-list lines of the files in a file list or of one entry.
#include <cstring>
#include <exception>
#include <iostream>

#include "basekit/hash_file_checker.h"

namespace {

void printUsage(const char* program) {
    std::cerr << "Calculates hash of files" << std::endl
              << "Usage:" << std::endl
              << program << " -L<FileList file name> [> outfile]" << std::endl
              << "or" << std::endl
              << program << " -F[DestPath/]FileName.ext[=SourcePath/FileName.ext] [> outfile]" << std::endl
              << "All abnormal events are logged to cerr" << std::endl
              << "File names (with Destination paths) and corresponding hash values" << std::endl
              << "are printed to cout." << std::endl
              << "FileList format:" << std::endl
              << "    [DestPath/]FileName.ext[=SourcePath/FileName.ext]" << std::endl
              << "    ..." << std::endl
              << "return codes:" << std::endl
              << "    0 - OK." << std::endl
              << "    1 - Invalid command line argument." << std::endl
              << "   -1 - Error occured during execution." << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strncmp(argv[1], "-L", 2) != 0 && std::strncmp(argv[1], "-F", 2) != 0)) {
        printUsage(argv[0]);
        return 1;
    }
    try {
        HashFileChecker::ProcessFiles(argv[1] + 2, argv[1][1] == 'L', std::cout);
    } catch (const HashFileChecker::FileIOException& e) {
        std::cerr << "FileIO Error: " << e.message << std::endl
                  << "File-[" << e.fileName << "]"
                  << " ErrCode-" << e.errCode << std::endl;
        return -1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return -1;
    } catch (...) {
        std::cerr << "Unhandled exception: ???" << std::endl;
        return -1;
    }
    return 0;
}
