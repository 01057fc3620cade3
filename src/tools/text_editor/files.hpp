// File access of the editor: path resolution without requiring the path to exist, and
// whole-file reads and writes with the editor's user-facing failure messages.
#pragma once

#include <string>
#include <string_view>

namespace sandbox_tools::text_editor {

// "{description} (errno {n}): {quoted file}": how an operating-system failure on a file is
// shown inside the "Ran into ..." and "Invalid path ..." messages.
std::string os_error_text(int error_number, std::string_view file);

// Makes `given` absolute against the working directory (empty means the working directory)
// and resolves symbolic links as far as the path exists; the rest stays as written.
std::string resolve_path(std::string_view given);

// Reads a whole file as UTF-8 text with every CR LF and lone CR turned into LF. Throws
// ToolException "Ran into {error} while trying to read {path}".
std::string read_text_file(const std::string& path);

// Writes `content` over the file (truncating it, keeping its owner and permissions) or
// creates it. Throws ToolException "Ran into {error} while trying to write to {path}".
void write_text_file(const std::string& path, std::string_view content);

}  // namespace sandbox_tools::text_editor
