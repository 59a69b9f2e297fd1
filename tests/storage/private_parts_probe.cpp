// Compiled by the tests, never into a program: with the include path of a
// target that links every storage library, the public headers compile and
// each private part's header is not found.
#include "storage/atomic_file.h"
#include "storage/json_db.h"
#include "storage/sqlite_db.h"

#if defined(TESSARIN_PROBE_SQLITE_PART)
#  include "storage/sqlite/schema.h"
#elif defined(TESSARIN_PROBE_JSON_PART)
#  include "storage/json/fields.h"
#elif defined(TESSARIN_PROBE_PLATFORM_PART)
#  include "storage/atomic_platform.h"
#endif
