#include "filtdb_fixture.h"
