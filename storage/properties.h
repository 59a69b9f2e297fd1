// The model's typed facts as files keep them: text properties beside the
// free-form ones ("image_base": "0x400000"), in key order with them, so the
// formats stay as they have always been.
#pragma once

#include <functional>
#include <string>

#include "model/database.h"

namespace tessarin::storage {

// A property read from a file: a typed fact when its key names one and its
// text reads as one (0x and hex digits, or decimal), else free-form text.
void read_property(database_builder &b, const std::string &key, const std::string &value);

// Every property of db to write, typed facts included, in key order.
void for_each_property(const database &db,
                       const std::function<void(const std::string &key, const std::string &value)> &visit);

}  // namespace tessarin::storage
