// The dataset's option file "args.txt" and its merge with the command line.
//
// The file holds options of the run configuration in command-line syntax,
// split at any Unicode white space (no quoting, escaping or comments).
// --gpu, --model, --export-path and --export-name belong to the command
// line only and are dropped with a warning (a dataset must not choose where
// the trainer writes). The merge writes both records' non-default, non-null options back
// as argument tokens (the file's first) and parses them together: an option set
// away from its default by one source takes that value; one set by both
// occurs twice, the parse fails, and the command-line record is used alone.
// Nothing here stops a run; problems are warnings under the log target
// "marrel_process::args_file".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crates/marrel-process/train_stream_config.h"
#include "crates/marrel-vfs/vfs.h"

namespace marrel::process::args_file {

// Splits UTF-8 text at runs of Unicode white space; drops empty pieces.
std::vector<std::string> SplitArgs(std::string_view text);

// Drops the command-line-only tokens (by the text before any "=") and, when the
// token held no "=", the next token unless it begins with "--".
std::vector<std::string> DropCliOnlyArgs(const std::vector<std::string>& args);

// Parses "marrel" followed by `args` against the "marrel-process" command.
std::expected<TrainStreamConfig, std::string> ParseArgsText(const std::vector<std::string>& args);

// The option-file record from the file's text: split, drop, parse. None when
// no argument is left or the parse fails (with its warning); logs "Loaded
// settings from args.txt" on success.
std::optional<TrainStreamConfig> ConfigFromArgsText(std::string_view text);

// The option-file record of a dataset: its top-level "args.txt", looked for
// only when some file of the dataset is named exactly args.txt. Warnings
// "Failed to open args: {}" / "Failed to read args: {}" leave none.
std::optional<TrainStreamConfig> LoadArgsFile(const vfs::MarrelVfs& vfs);

// The arguments of the options whose values differ from the defaults, in
// key order, one list of argument tokens per option. Null entries are
// skipped. A text value is one token joined to its option by "=", kept
// whole with any blanks or leading dashes; a list gives one token per
// element.
std::vector<std::vector<std::string>> ConfigToArgs(const TrainStreamConfig& config);

// The merged run configuration; `file_config` is the option-file record or,
// without one, the default record.
TrainStreamConfig MergeConfigs(const TrainStreamConfig& file_config,
                               const TrainStreamConfig& command_line);

}  // namespace marrel::process::args_file
