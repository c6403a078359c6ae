// One place for everything an installation fixes: module number, the roots
// of state files, flag files and resources, and the ports. Defaults are the
// shipped system's; tests build their own Settings and install it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Settings {
  int module_number = 79;

  std::string install_root = "/usr/local/kv742";
  std::string data_root = "/usr/local/kv742/data";    // brand, subnet, timediff
  std::string flags_root = "/usr/local/kv742/flags";  // reboot, shutdown, setup_menu
  std::string resources_root = "/usr/local/kv742/resources";
  std::string reporting_root = "/usr/local/kv742/reporting";
  std::string work_dir = ".";  // database.img, *.tbl
  // Where bare program names are found, and the only PATH a child gets.
  std::string program_path = "/usr/local/bin:/usr/bin:/bin";

  uint16_t modbus_port = 50050;
  uint16_t presence_port = 50051;
  uint16_t presence_port2 = 50052;
  uint16_t code_update_port = 50053;
  uint16_t config_port = 50060;
  uint16_t config_port2 = 50061;
  uint16_t event_port = 50070;
  uint16_t rtp_proxy_port = 50222;
  uint16_t rtp_proxy_reply_port = 50223;

  // The maker's web site that the app menu's web-site button opens (at most
  // 63 characters); empty: the button opens nothing.
  std::string maker_web_site;

  // A text client that stops reading: the most output held for it, and the
  // longest its waiting output may make no progress, before it is closed.
  size_t client_output_limit = 1 << 20;
  int client_stall_ms = 1000;

  // Event port: a connection from elsewhere that has not named its kind
  // within this time is closed; one address elsewhere holds at most this
  // many connections;
  // this many records are kept for this machine's own programs.
  int event_identify_ms = 10000;
  int event_clients_per_address = 64;
  int event_clients_kept_local = 32;

  std::string DataFile(const char* name) const { return data_root + "/" + name; }

  // The installation's folders laid out under `root` as they are under the
  // default one (a test's or a benchmark's own folder, so that nothing it
  // writes reaches the machine's installation); work folder and ports stay.
  void PlaceInstallationAt(const std::string& root) {
    install_root = root;
    data_root = root + "/data";
    flags_root = root + "/flags";
    resources_root = root + "/resources";
    reporting_root = root + "/reporting";
  }
  std::string FlagFile(const char* name) const { return flags_root + "/" + name; }
};

// The process-wide settings. Install before any thread starts; read-only after.
const Settings& GetSettings();
void SetSettings(const Settings& s);
