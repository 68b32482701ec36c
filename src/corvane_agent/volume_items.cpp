/*
 * Turns the console's JSON list of destination disks into typed records and writes such records
 * back out as JSON. Reading goes from the list to each item and on to its partitions, handing down
 * a `where` text such as "volume item 0 partition 2" so that a failure names the spot. The first
 * failure ends the whole read, and no partial list is returned. Both directions use the same keys,
 * but `partition` and `device` are only written: a read leaves them empty even when the JSON holds
 * them.
 */
#include "corvane_agent/volume_items.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane_agent {

using norvoqel::fail;
using norvoqel::Json;
using norvoqel::Result;

namespace {

// The pointer refers into `object`, so it can be used only while the caller's JSON stays alive and
// unchanged. A key that holds null counts as found; the caller decides whether null is acceptable.
Result<const Json*> member(const Json& object, const std::string& where, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return fail(fmt::format("{} has no key \"{}\"", where, key));
  return &*found;
}

Result<long long> bytes(const Json& object, const std::string& where, const char* key) {
  const Json* value = nullptr;
  TRY_ASSIGN(value, member(object, where, key));
  const Json& v = *value;
  // An unsigned value counts as an integer too, so one above the signed maximum, such as
  // 9223372036854775808, is kept out of the conversion below, which could not hold it, and ends in
  // the failure.
  if (v.is_number_integer() &&
      !(v.is_number_unsigned() &&
        v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))) {
    const long long n = v.get<long long>();
    if (n >= 0) return n;
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole number in float form is accepted: 1.5e3 gives 1500, while 10.5 fails. The bound lies
    // just under the largest long long, about 9.223e18, so the cast cannot overflow.
    if (d >= 0 && d < 9.2e18 && std::floor(d) == d) return static_cast<long long>(d);
  }
  return fail(fmt::format("{} has \"{}\" {}, not a number of bytes", where, key, v.dump()));
}

Result<std::string> text(const Json& object, const std::string& where, const char* key) {
  const Json* value = nullptr;
  TRY_ASSIGN(value, member(object, where, key));
  const Json& v = *value;
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(fmt::format("{} has \"{}\" {}, not a text", where, key, v.dump()));
  return v.get<std::string>();
}

// The size under `size_key`, the file system and the mount point, which a
// volume item and a partition item both have. On failure the outputs read
// before it are set.
Result<void> read_sized_file_system(const Json& json, const std::string& where, const char* size_key, long long& size,
                                    std::string& file_system, std::string& mount_point) {
  TRY_ASSIGN(size, bytes(json, where, size_key));
  TRY_ASSIGN(file_system, text(json, where, "file_system"));
  TRY_ASSIGN(mount_point, text(json, where, "mount_point"));
  return {};
}

Result<PartitionItem> read_partition(const Json& json, const std::string& where) {
  if (!json.is_object()) return fail(where + " is not an object");
  PartitionItem item;
  TRY(read_sized_file_system(json, where, "part_size", item.part_size, item.file_system, item.mount_point));
  return item;
}

Result<VolumeItem> read_volume(const Json& json, const std::string& where) {
  if (!json.is_object()) return fail(where + " is not an object");
  VolumeItem item;
  const Json* id = nullptr;
  TRY_ASSIGN(id, member(json, where, "volume_id"));
  // Null leaves the id unset and "" sets it to an empty text. has_volume_id() is false for both,
  // but volume_items_json() keeps them apart as null and "".
  if (id->is_string()) {
    item.volume_id = id->get<std::string>();
  } else if (!id->is_null()) {
    return fail(fmt::format("{} has \"volume_id\" {}, not a text", where, id->dump()));
  }
  TRY(read_sized_file_system(json, where, "size", item.size, item.file_system, item.mount_point));
  const Json* parts = nullptr;
  TRY_ASSIGN(parts, member(json, where, "partitions"));
  if (!parts->is_array()) return fail(where + " has \"partitions\" that is not a list");
  // An empty partition list is accepted and leaves `partitions` empty; only a value that is not a
  // list fails.
  for (size_t j = 0; j < parts->size(); ++j) {
    TRY_ASSIGN(item.partitions.emplace_back(), read_partition((*parts)[j], fmt::format("{} partition {}", where, j)));
  }
  return item;
}

}  // namespace

Result<std::vector<VolumeItem>> read_volume_items(const Json& items) {
  if (!items.is_array()) return fail("the volume items are not a list");
  std::vector<VolumeItem> volumes;
  for (size_t i = 0; i < items.size(); ++i) {
    TRY_ASSIGN(volumes.emplace_back(), read_volume(items[i], fmt::format("volume item {}", i)));
  }
  return volumes;
}

Json volume_items_json(const std::vector<VolumeItem>& items) {
  Json list = Json::array();
  for (const VolumeItem& item : items) {
    Json partitions = Json::array();
    for (const PartitionItem& part : item.partitions) {
      partitions.push_back(Json{{"part_size", part.part_size},
                                {"file_system", part.file_system},
                                {"mount_point", part.mount_point},
                                {"partition", part.partition}});
    }
    // An unset id goes out as null rather than being left out, since read_volume() fails on an
    // item without the key.
    list.push_back(Json{{"volume_id", item.volume_id ? Json(*item.volume_id) : Json()},
                        {"size", item.size},
                        {"file_system", item.file_system},
                        {"mount_point", item.mount_point},
                        {"partitions", partitions},
                        {"device", item.device}});
  }
  return list;
}

}  // namespace corvane_agent
