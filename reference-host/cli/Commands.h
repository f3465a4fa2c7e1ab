// The commands of postencode-host. Each checks its input in full first (exit 2 before the
// module is even loaded), then loads the module, does its work through the command and its
// property sheet, and releases the command, which makes the module save its settings.
#pragma once

#include <string>
#include <vector>

#include "PasswordChange.h"

namespace Marigold::Cli {

enum VExit : int {
    kExitSuccess = 0,
    kExitFailure = 1,   // the module reported failure (or its settings could not be saved)
    kExitUsage = 2,     // usage or input error; nothing was changed
    kExitNoModule = 3,  // the module could not be loaded or offered no command
};

struct VGlobalOptions {
    std::string modulePath;      // empty: the module beside the executable
    std::string storeDirectory;  // empty: the default block store directory
    bool verbose = false;        // the host's steps and the protocol trace
    bool moduleLines = false;    // the module's diagnostic lines too (--verbose given twice)
    bool quiet = false;          // only the module's reports: no progress, result, summary or cause lines
    // Seconds between two progress records of a file where standard error is not a
    // terminal (upload); 0: none.
    unsigned progressSeconds = 30;
    // test and upload write one JSON object per event on standard output, nothing else; the
    // module's texts there are the ones its keys carry (no platform wording), as in show --json.
    bool json = false;
    // Settings for this run of test or upload only, as set takes them ("dir=incoming/x"):
    // the command is given them, and the store is offered no way to write, so nothing of
    // them is saved and no setting of another process is put back.
    std::vector<std::string> runOnly;
};

// What `show` shows: the settings by their keys, the property sheet, or it as JSON.
enum class VShowForm { Settings, Sheet, Json };

int VRunShow(const VGlobalOptions& options, VShowForm form);
int VRunSet(const VGlobalOptions& options, const std::vector<std::string>& assignments, VPasswordSource source,
            const std::string& environmentName);
int VRunTest(const VGlobalOptions& options);
int VRunUpload(const VGlobalOptions& options, const std::vector<std::string>& files);
int VRunPresetSave(const VGlobalOptions& options, const std::string& file);
int VRunPresetLoad(const VGlobalOptions& options, const std::string& file);

}  // namespace Marigold::Cli
