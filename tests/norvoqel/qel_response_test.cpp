#include "norvoqel/qel_response.h"

#include <gtest/gtest.h>

namespace norvoqel {
namespace {

TEST(PythonizeName, NormalisesConsoleKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"migrationSourceId", "migration_source_id"},
      {"errMsg", "err_msg"},
      {"taskMetadata", "task_metadata"},
      {"desVolumeInfo", "des_volume_info"},
      {"destRootUser", "dest_root_user"},
      {"bwlimit", "bwlimit"},
      {"IPAddress", "ip_address"},
      {"eTag", "etag"},
      {"ETag", "e_tag"},
      {"diskSize2048Gb", "disk_size_2048_gb"},
      {"ipv4Addr", "ipv4_addr"},
      {"sha256", "sha_256"},
      {"sub_task_id", "sub_task_id"},
      {"qel_content_sha256", "qel_content_sha_256"},
      {"ABCDef", "abc_def"},
      {"", ""},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(name, pythonize_name(key)) << key;
}

TEST(DictToPythonObject, ConvertsNestedObjectsAndLetsTheLaterKeyWin) {
  const auto parsed =
      parse_json(R"({"taskId": "a", "task_id": "b", "task": {"desVolumeInfo": [{"volumeId": "v1", "diskSize": 10}]}})");
  ASSERT_TRUE(parsed.ok());
  const Json record = dict_to_python_object(*parsed);
  EXPECT_EQ(R"({"task_id": "b", "task": {"des_volume_info": [{"volume_id": "v1", "disk_size": 10}]}})",
            write_json(record));
  const Expando expando(record);
  EXPECT_TRUE(expando.get("missing").is_null());
  EXPECT_TRUE(Expando(expando.get("task")).get("nothing").is_null());
}

TEST(QelResponse, MetadataFromHeaders) {
  QelResponse response;
  response.set_metadata_from_headers({{"x-qel-request-id", "r-1"},
                                      {"content-type", "application/json"},
                                      {"etag", "\"abc\""},
                                      {"x-qel-content-sha256", "00"},
                                      {"content-md5", "m"},
                                      {"x-qel-request-id", "r-2"}});
  EXPECT_EQ(R"({"qel_request_id": "r-2", "content_type": "application/json", "etag": "abc", )"
            R"("qel_content_sha_256": "00", "content_md5": "m"})",
            write_json(response.metadata().attributes()));
  EXPECT_TRUE(response.get("success").is_null());
}

TEST(QelResponse, BodyKeyMetadataReplacesTheHeaderRecord) {
  QelResponse response;
  response.set_metadata_from_headers({{"x-qel-request-id", "r-1"}});
  response.set("metadata", Json::object({{"k", 1}}));
  EXPECT_EQ(R"({"k": 1})", write_json(response.metadata().attributes()));
}

TEST(PrintObject, RendersRecordsForTheLog) {
  Json record = Json::object();
  record["id"] = "t1";
  record["bwlimit"] = 0;
  EXPECT_EQ("{id:u't1',bwlimit:0}", print_object(Expando(record)));

  record["flags"] = Json::array({true, nullptr, "x", 0.5});
  record["child"] = Json::object({{"volume_id", "v"}, {"__hidden", 1}});
  record["items"] = Json::array({Json::object({{"size", 1}})});
  EXPECT_EQ("{id:u't1',bwlimit:0,flags:[True, None, 'x', 0.5],child:{volume_id:u'v'},items:[{size:1}]}",
            print_object(Expando(record)));

  QelResponse response;
  response.set("success", true);
  EXPECT_EQ("{metadata:{},success:True}", print_object(response));

  const Json forged = {{"sync_status", "stop\n01/01/2024 10:00:00 AM - ERROR - forged"},
                       {"x\ry", Json::array({"a\nb"})}};
  EXPECT_EQ("{sync_status:u'stop\\n01/01/2024 10:00:00 AM - ERROR - forged',x\\ry:['a\\nb']}", print_object(forged));
}

}  // namespace
}  // namespace norvoqel
