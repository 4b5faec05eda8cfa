// container.txt: one "key=value" line per field, binary values in hex.
//
//   type=75
//   pin.salt=<hex>  pin.check=<hex>        present when the container has a PIN
//   ext=<0|1> <oid> <hex>                  one line per container extension
//   key<spec>.alg=<number>                 spec 1 (exchange) or 2 (signature)
//   key<spec>.sign=<oid>  key<spec>.hash=<oid>
//   key<spec>.public=<hex>                 x || y, little-endian
//   key<spec>.private=<hex>                d in the clear (no PIN), or
//   key<spec>.sealed=<hex>                 IV, d in CFB and its MAC under the PIN's key
//   key<spec>.exportable=<0|1>  key<spec>.notafter=<seconds>  key<spec>.certificate=<hex>
#pragma once

#include <string>

#include "engine.h"

namespace csp {

std::string containerText(const Container& c);
// Fills the container's fields; 0, or -1 for a malformed file (unknown
// keys are passed over, as a later format may add some).
int parseContainerText(const std::string& text, Container& c);

}  // namespace csp
