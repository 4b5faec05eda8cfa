// Code-page transcoding for display.
#include "widgetkit/etranscoder.h"

#include <QByteArray>
#include <memory>

ETranscoder::ETranscoder() = default;

ETranscoder::~ETranscoder() { delete converter_; }

void ETranscoder::setEncoding(codepage_t page) {
    basekit::ObjectLevelLockable::Lock hold(lock_);
    if (page == page_) return;
    page_ = page;
    delete converter_;
    converter_ = page == xlat_cp::utf8 ? nullptr : new xlat(page, xlat_cp::utf8);
}

codepage_t ETranscoder::encoding() const {
    basekit::ObjectLevelLockable::Lock hold(lock_);
    return page_;
}

QString ETranscoder::doTranscode(const char* bytes, unsigned int length) const {
    basekit::ObjectLevelLockable::Lock hold(lock_);
    const int size = static_cast<int>(length);
    if (converter_ == nullptr) return QString::fromUtf8(bytes, size);
    unsigned needed = converter_->get_outsize(bytes, length);
    if (needed == 0) return QString::fromUtf8(bytes, size);
    std::unique_ptr<char[]> out(new char[needed]);
    unsigned made = converter_->convert_safe(bytes, length, out.get(), needed);
    return QString::fromUtf8(out.get(), static_cast<int>(made));
}
