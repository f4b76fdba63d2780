/*
 * Builds the daemon's Config from the command line, the config file and the environment.
 * ParseCommandLine sets modes, flags and values; ReadConfigFile adds the file's id lines to the
 * ids already given, skipping any already present; ApplyDefaults fills only a folder or state path
 * left empty, so values set before it win. kUsage is the help text for those options.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zerik/base/platform.h"

namespace zerik::usbd {

const char kUsage[] =
    "usage: zerik_usbd [options]\n"
    "       zerik_usbd --probe [DEVICE]\n"
    "       zerik_usbd --list\n"
    "\n"
    "Serves every attached scanner with a configured USB id as the device path\n"
    "DIR/ZERIK-<n>, the socket the zerik library opens, and removes it when the\n"
    "scanner leaves. A scanner keeps its number n: by its serial number string,\n"
    "else by its USB port path, remembered in the state file.\n"
    "\n"
    "Options:\n"
    "  --id VID:PID     serve devices with these ids (repeatable; hex, e.g. 1234:0a0b),\n"
    "                   in addition to the \"id\" lines of the config file\n"
    "  --config FILE    config file (default /etc/zerik/zerik_usbd.conf)\n"
    "  --dir DIR        folder of the device sockets (default: $ZERIK_DEVICE_DIR, else\n"
    "                   $RUNTIME_DIRECTORY under the service (/run/zerik), else the\n"
    "                   per-user folder $XDG_RUNTIME_DIR/zerik)\n"
    "  --state FILE     numbering state (default: $STATE_DIRECTORY/devices under the\n"
    "                   service, else /var/lib/zerik/devices)\n"
    "  --foreground     stay in the foreground (always so under systemd)\n"
    "  --verbose, -v    log debug lines too\n"
    "  --probe [DEVICE] without DEVICE: list the attached devices whose interface 0 has\n"
    "                   the scanner's shape (vendor-specific, endpoints OUT, IN, IN, IN);\n"
    "                   with DEVICE (port path such as 1-2, or VID:PID): run the pipe\n"
    "                   loop-back test on it and print the config line to add\n"
    "  --list           the scanners known to the state file, present or not\n"
    "  --help           this text\n"
    "  --version        the program's version (as the sole argument)\n"
    "\n"
    "Log lines go to standard error. The bridge stops on SIGINT or SIGTERM.\n";

// After cutting at '#', each line must be blank or exactly "id VID:PID"; anything else fails,
// naming the file and line, counted from 1 with blank lines included. Example: "id 1234:0a0b #
// flatbed" adds 1234:0a0b, while "id 1234:0a0b x" fails, keeping ids added from earlier lines.
bool ParseConfig(const std::string& text, const std::string& name, std::vector<UsbIds>* ids,
                 std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string keyword;
        std::string value;
        std::string rest;
        if (!(words >> keyword)) continue;
        // rest catches any third word, which makes the line fail.
        words >> value >> rest;
        const std::optional<UsbIds> parsed = ParseIds(value);
        if (keyword != "id" || !parsed || !rest.empty()) {
            *error = name + ":" + std::to_string(number) + ": expected \"id VID:PID\"";
            return false;
        }
        // Ids already in *ids, whether from the command line or earlier lines, are not added
        // again.
        if (std::find(ids->begin(), ids->end(), *parsed) == ids->end()) ids->push_back(*parsed);
    }
    return true;
}

// Arguments are taken in order: a later mode, --dir, --state or --config overrides an earlier one,
// while --id values add up without removing duplicates.
bool ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            config->mode = Mode::Help;
        } else if (arg == "--foreground") {
            config->foreground = true;
        } else if (arg == "--verbose" || arg == "-v") {
            ++config->verbosity;
        } else if (arg == "--list") {
            config->mode = Mode::List;
        } else if (arg == "--probe") {
            config->mode = Mode::Probe;
            // The target is optional: "--probe 1-2" takes 1-2, while "--probe --verbose" leaves it
            // empty and reads --verbose next.
            if (has_value && args[i + 1].rfind("--", 0) != 0) config->probe_target = args[++i];
        } else if ((arg == "--id" || arg == "--dir" || arg == "--state" || arg == "--config") &&
                   has_value) {
            const std::string& value = args[++i];
            if (arg == "--id") {
                const std::optional<UsbIds> ids = ParseIds(value);
                if (!ids) {
                    *error = "--id takes VID:PID, four hex digits each: " + value;
                    return false;
                }
                config->ids.push_back(*ids);
            } else if (arg == "--dir") {
                config->dir = value;
            } else if (arg == "--state") {
                config->state_path = value;
            } else {
                config->config_file = value;
                // Marks the file as required, so ReadConfigFile fails when it is missing.
                config->config_file_given = true;
            }
        } else {
            *error = "unknown option or missing value: " + arg;
            // Also reached by a value option given as the last argument.
            return false;
        }
    }
    return true;
}

bool ReadConfigFile(Config* config, std::string* error) {
    std::ifstream in(config->config_file);
    if (!in) {
        // Only the default file may be absent; a file named with --config must exist.
        if (errno == ENOENT && !config->config_file_given) return true;  // none installed
        *error = "cannot read " + config->config_file + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), config->config_file, &config->ids, error);
}

// environment is a lookup such as std::getenv; an unset variable and an empty one count the same.
void ApplyDefaults(Config* config, const std::function<const char*(const char*)>& environment) {
    const auto env = [&environment](const char* name) {
        const char* value = environment(name);
        return value != nullptr && value[0] != '\0' ? std::string(value) : std::string();
    };
    if (config->dir.empty()) config->dir = env("ZERIK_DEVICE_DIR");
    // Under the service: RuntimeDirectory=zerik, so /run/zerik.
    if (config->dir.empty()) config->dir = env("RUNTIME_DIRECTORY");
    if (config->dir.empty()) config->dir = os::UserRuntimeDirectory();
    // Example: STATE_DIRECTORY=/var/lib/x gives /var/lib/x/devices; when it is unset or empty,
    // /var/lib/zerik/devices.
    if (config->state_path.empty()) {
        const std::string state_dir = env("STATE_DIRECTORY");
        config->state_path = (state_dir.empty() ? "/var/lib/zerik" : state_dir) + "/devices";
    }
}

}  // namespace zerik::usbd
