// The desktop program's compiled resource file and the library's standard images
// (toolbar, status and update icons) by number, each loaded once and kept for the
// life of the process.
#pragma once

#include <QString>

class QPixmap;

class Resource {
public:
    // The number of standard images (indexes 0 to 81).
    static constexpr int COUNT = 82;

    // Registers the compiled resource file (no map root); false when Qt refuses it.
    static bool load(const QString& path);
    // The image of the index, loaded on first use from its resource path (a null pixmap
    // when the registered resources lack it); the same object on later calls, never
    // freed, not owned by the caller. Null for an index outside 0 to 81.
    static QPixmap* getPixmap(int index);
    // The resource path of the index (":/..."), or null outside 0 to 81.
    static const char* path(int index);
};
