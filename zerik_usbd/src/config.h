// The bridge's configuration: command line and config file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_numbers.h"

namespace zerik::usbd {

constexpr char kDefaultConfigFile[] = "/etc/zerik/zerik_usbd.conf";

// Config file lines: "id VID:PID" (four hex digits each), blank lines and
// "#" comments. Appends the ids to *ids; false with *error naming the line.
bool ParseConfig(const std::string& text, const std::string& name, std::vector<UsbIds>* ids,
                 std::string* error);

enum class Mode { Serve, Probe, List, Help };

struct Config {
    Mode mode = Mode::Serve;
    std::string probe_target;  // --probe's device, empty: list the candidates
    std::string dir;
    std::string state_path;
    std::string config_file = kDefaultConfigFile;
    bool config_file_given = false;
    bool foreground = false;
    int verbosity = 0;
    std::vector<UsbIds> ids;
};

// The command line, then the config file's ids and the defaults of the
// folders from `environment` (a getenv). False with *error.
bool ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error);
bool ReadConfigFile(Config* config, std::string* error);
void ApplyDefaults(Config* config, const std::function<const char*(const char*)>& environment);

extern const char kUsage[];

}  // namespace zerik::usbd
