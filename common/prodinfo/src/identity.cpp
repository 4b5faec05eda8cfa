// The product's identity texts and the guarded rebranding of its names.
#include "machine_id.h"
#include "prodinfo.h"
#include "product_version.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <list>
#include <string>

namespace {

constexpr const char kProductName[] = "Kormine BRIM";
constexpr const char kVendorShortName[] = "Tolvane";
constexpr const char kVendorName[] = "Tolvane Network Security Ltd.";
constexpr const char kMarker[PRODINFO_BRAND_MARKER_SIZE + 1] = PRODINFO_BRAND_MARKER;

// "YYYY/MM/DD hh:mm" from the compiler's __DATE__ ("Mmm dd yyyy") and __TIME__.
struct BuildDate {
    char text[17] = {};

    static constexpr int month(const char* d) {
        constexpr const char names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        for (int m = 0; m < 12; ++m)
            if (names[m * 3] == d[0] && names[m * 3 + 1] == d[1] && names[m * 3 + 2] == d[2]) return m + 1;
        return 0;
    }

    constexpr BuildDate(const char* d, const char* t) {
        const char stamp[] = {d[7],
                              d[8],
                              d[9],
                              d[10],
                              '/',
                              static_cast<char>('0' + month(d) / 10),
                              static_cast<char>('0' + month(d) % 10),
                              '/',
                              d[4] == ' ' ? '0' : d[4],
                              d[5],
                              ' ',
                              t[0],
                              t[1],
                              ':',
                              t[3],
                              t[4]};
        for (unsigned i = 0; i < sizeof stamp; ++i) text[i] = stamp[i];
    }
};

constexpr BuildDate kBuildDate(__DATE__, __TIME__);

// Every name ever set stays alive, so pointers handed out earlier never dangle.
std::list<std::string>& nameStore() {
    static std::list<std::string> store;
    return store;
}

std::atomic<const char*> currentProductName{kProductName};
std::atomic<const char*> currentVendorShortName{kVendorShortName};

const char* keep(const char* text) {
    nameStore().emplace_back(text);
    return nameStore().back().c_str();
}

}  // namespace

extern "C" {

const char* const PRODUCT_OS = "LINUX";
const char* const PRODUCT_CPU = "x86";
const char* const PRODUCT_TARGET = "BRIM";
const char* const PRODUCT_BUILD = PRODUCT_BUILD_TEXT;
const char* const PRODUCT_BUILD_DATE = kBuildDate.text;

const char* productName(void) { return currentProductName.load(); }
const char* vendorShortName(void) { return currentVendorShortName.load(); }
const char* vendorName(void) { return kVendorName; }
const char* productVendor(void) { return "kormine"; }
const char* productVersion(void) { return PRODUCT_VERSION_TEXT; }
const char* productBuild(void) { return PRODUCT_BUILD; }
const char* productTarget(void) { return PRODUCT_TARGET; }
const char* productOs(void) { return PRODUCT_OS; }
const char* productCpu(void) { return PRODUCT_CPU; }
const char* productBuildDate(void) { return PRODUCT_BUILD_DATE; }

const char* productSpecs(void) {
    static const std::string specs = [] {
        char line[512];
        snprintf(line, sizeof line, "%s %s.%s %s/%s", productTarget(), productVersion(), productBuild(), productOs(),
                 productCpu());
        return std::string(line);
    }();
    return specs.c_str();
}

const char* agentMachineId(void) {
    static const std::string id = prodinfo::machineIdFrom(prodinfo::machineIdSources());
    return id.c_str();
}

void setProductAndVendorShortName(const char* product, const char* vendorShort, const void* marker) {
    if (marker == nullptr || memcmp(marker, kMarker, PRODINFO_BRAND_MARKER_SIZE) != 0) return;
    if (product != nullptr) currentProductName = keep(product);
    if (vendorShort != nullptr) currentVendorShortName = keep(vendorShort);
}

}  // extern "C"

// productSpecs() is fixed when the library is loaded.
[[maybe_unused]] static const bool specsAtLoad = (productSpecs(), true);
