// The program's directories, the language shared by the maker's desktop programs
// (file "lang.ini" in the common settings directory, group "Language", key "Code")
// and the help directory. Process-wide caches, used from the GUI thread.
#pragma once

#include <QDir>
#include <QString>

class EDirs {
public:
    // UTF-8 paths ending in "/", owned by the product library: the executable's
    // directory, the program's etc directory, the user's product directory.
    static const char* c_binaryDir();
    static const char* c_resourceDir();
    static const char* c_settingsDir();

    static QDir getBinaryDir();
    // The etc directory beside the executable's: dictionaries, help, resources.
    static QDir getResourceDir();
    // The user's product directory, created when missing.
    static QDir getSettingsDir();
    // The user's directory shared by the maker's products (last level "Common").
    static QDir getCommonSettingsDir();

    // "Code" of lang.ini when it is a language code (1 to 19 ASCII letters); else
    // "rus" when the character-type locale from the environment names Russian
    // (ru..., at least three characters), else "eng". Read once, then cached until
    // setLanguage. The text belongs to the cache.
    static const char* getLanguage();
    // Writes the code to lang.ini and empties the cache; a code that is not 1 to 19
    // ASCII letters (or null) writes nothing and keeps the cache.
    static void setLanguage(const char* code);

    // The help directory: etc/help/<language> until setHelpDir replaces it.
    static void setHelpDir(const QString& dir);
    static QString getHelpDir();

    // In place, unchanged when there is no separator (or dot): what precedes the last
    // separator, what follows it, what precedes the last dot anywhere in the path.
    static void stripFileFromPath(QString& path);
    static void stripFolderFromPath(QString& path);
    static void stripExtFromPath(QString& path);
};
