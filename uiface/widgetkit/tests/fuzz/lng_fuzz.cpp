// libFuzzer target: dictionary files read into a QString table. Any input must give a
// result code and leave the table either untouched or wholly replaced.
#include <QString>
#include <stdint.h>
#include <stdio.h>
#include <widgetkit/qtlocloader.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString before[3] = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QString texts[3] = {before[0], before[1], before[2]};
    QString* slotTable[3] = {&texts[0], &texts[1], &texts[2]};
    const QTLocLoader::Localization table = {3, 8, 0x5EED0003u, slotTable};
    FILE* file = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
    int rc = QTLocLoader().load(file, table);
    if (file != nullptr) fclose(file);
    if (rc < 0 || rc > 7) __builtin_trap();
    if (rc != 0)
        for (int i = 0; i < 3; ++i)
            if (texts[i] != before[i]) __builtin_trap();
    return 0;
}
