// The markup reader on arbitrary documents: every element, attribute, value
// conversion and content it can reach either reads or ends in its TTT error.
#include <stddef.h>
#include <stdint.h>

#include "textkit/mldoc.h"

namespace {

// The walk nests as deep as the document does, up to a bound of the walker's own.
void walk(MLDoc& doc, MLDoc::Token& parent, int depth) {
    MLDoc::Token child = parent;
    MLDoc::ChildIterator children(doc, child);
    while (children()) {
        MLDoc::Attribute attribute;
        while (doc.attribute(child, attribute)) {
            ChArr value;
            doc.convertEscape(attribute.value(), value);
            try {
                doc.getInt(attribute.value());
            } catch (const TTT&) {
            }
            try {
                doc.getCountOrInfinity(attribute.value());
                doc.getDouble(attribute.value());
            } catch (const TTT&) {
            }
        }
        if (depth < 64 && child.opening && !child.closed) {
            // Either the children or the plain content of the element.
            if (depth % 2 == 0) {
                walk(doc, child, depth + 1);
            } else {
                ChArr text;
                doc.convertEscape(doc.content(child), text);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MLDoc doc;
    doc.load(size % 2 ? "fuzz" : nullptr, data, size);
    try {
        MLDoc::Token top;
        walk(doc, top, 0);
    } catch (const TTT& e) {
        ChArr message;
        e.makeMulti(message);
    }
    return 0;
}
