// Program directories, the shared language choice and the help directory.
#include "widgetkit/edirs.h"

#include <QFileInfo>
#include <locale.h>
#include <prodinfo.h>
#include <string.h>

#include "widgetkit/esettings.h"

namespace {

const char s_Language[] = "Language";
const char s_Code[] = "Code";
const char s_LangFile[] = "lang.ini";

// The cache: a code of at most 19 characters and its NUL; empty until read.
char static_lang[20];
QString s_helpDir;

// A code counts only when it can name a dictionary file and fits the cache.
bool isLanguageCode(const QByteArray& code) {
    if (code.isEmpty() || code.size() >= static_cast<int>(sizeof static_lang)) return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

void storeLanguage(const char* code) {
    strncpy(static_lang, code, sizeof static_lang - 1);
    static_lang[sizeof static_lang - 1] = 0;
}

QDir dirOf(const char* utf8) { return QDir(QString::fromUtf8(utf8)); }

}  // namespace

const char* EDirs::c_binaryDir() { return agentBinDir(); }
const char* EDirs::c_resourceDir() { return agentEtcDir(); }
const char* EDirs::c_settingsDir() { return userDataDirForWrite_utf8(); }

QDir EDirs::getBinaryDir() { return dirOf(c_binaryDir()); }
QDir EDirs::getResourceDir() { return dirOf(c_resourceDir()); }
QDir EDirs::getSettingsDir() { return dirOf(c_settingsDir()); }
QDir EDirs::getCommonSettingsDir() { return dirOf(userDataCommonDir_utf8()); }

const char* EDirs::getLanguage() {
    if (static_lang[0] != 0) return static_lang;
    QByteArray code;
    {
        ESettings settings(getCommonSettingsDir(), s_LangFile, QString::fromLatin1(s_Language));
        code = settings.value(QString::fromLatin1(s_Code), QString()).toString().toLatin1();
    }
    if (isLanguageCode(code)) {
        storeLanguage(code.constData());
        return static_lang;
    }
    const char* chosen = "eng";
    const char* locale = setlocale(LC_CTYPE, "");
    if (locale != nullptr && strlen(locale) > 2 && (locale[0] == 'R' || locale[0] == 'r') &&
        (locale[1] == 'U' || locale[1] == 'u'))
        chosen = "rus";
    storeLanguage(chosen);
    return static_lang;
}

void EDirs::setLanguage(const char* code) {
    if (code == nullptr || !isLanguageCode(QByteArray(code))) return;
    {
        ESettings settings(getCommonSettingsDir(), s_LangFile, QString::fromLatin1(s_Language));
        settings.setValue(QString::fromLatin1(s_Code), QString::fromLatin1(code));
    }
    static_lang[0] = 0;
}

void EDirs::setHelpDir(const QString& dir) { s_helpDir = dir; }

QString EDirs::getHelpDir() {
    if (s_helpDir.isNull())
        s_helpDir =
            QFileInfo(getResourceDir(), QStringLiteral("help") + QDir::separator() + QString::fromLatin1(getLanguage()))
                .filePath();
    return s_helpDir;
}

void EDirs::stripFileFromPath(QString& path) {
    int at = path.lastIndexOf(QDir::separator());
    if (at >= 0) path.truncate(at);
}

void EDirs::stripFolderFromPath(QString& path) {
    int at = path.lastIndexOf(QDir::separator());
    if (at >= 0) path.remove(0, at + 1);
}

void EDirs::stripExtFromPath(QString& path) {
    int at = path.lastIndexOf(QLatin1Char('.'));
    if (at >= 0) path.truncate(at);
}
