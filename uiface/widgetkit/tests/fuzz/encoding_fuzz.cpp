// libFuzzer target: the encoding declarations of file contents, as the code editor and
// the policy editor read them. Any bytes must give a name; a name found in the data is
// no longer than the input, the policy editor's is ASCII letters, digits, "-" and "_",
// and the code editor's header length lies within the input.
#include <QString>
#include <stdint.h>
#include <widgetkit/ecodeeditor.h>
#include <widgetkit/elsptextedit.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);
    int header = -1;
    const QString code = ECodeEditor::detectEncoding(bytes, length, &header);
    if (header < 0 || header > length) __builtin_trap();
    // At most one UTF-16 unit per input byte (an invalid byte decodes as one U+FFFD).
    if (code.size() > length && code != QLatin1String(ECodeEditor::DEFAULT_ENCODING)) __builtin_trap();
    const QString fallback = QStringLiteral("fallback");
    const QString policy = ELSPTextEdit::detectEncoding(bytes, length, fallback);
    if (policy != fallback) {
        if (policy.isEmpty() || policy.size() > length) __builtin_trap();
        for (QChar c : policy)
            if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) || c.unicode() > 0x7f)
                __builtin_trap();
    }
    return 0;
}
