// SPDX-License-Identifier: MIT
#include "efuse_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>

#include "efuse_lookup.h"
#include "file_readers.h"
#include "numbers.h"
#include "options.h"
#include "output.h"

namespace {

// Enough of `reg` to tell its two cells and whether more follow.
constexpr std::uint32_t kRegProbe = 9;

// The image's size where the file says it (sysfs gives the nvmem device's
// size), else nothing: a missing image is no error for a listing.
std::optional<std::uint64_t> image_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

class Notes {
 public:
  void add(std::string_view n) {
    if (!text_.empty()) text_ += "; ";
    text_ += n;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What the list knows of a property: its first bytes, or why there are none.
struct Property {
  enum class Is { missing, unreadable, read } is;
  Bytes bytes;
};

// A property that is there but cannot be opened (a link that loops, say)
// or read (a directory, or a driver's EIO) fails a query that reads it:
// the list says so and goes on.
Property read_property(const std::string& path, std::uint32_t length) {
  const Fd fd = open_file(path);
  if (!fd) return {errno == ENOENT ? Property::Is::missing : Property::Is::unreadable, {}};
  std::optional<Bytes> bytes = read_range(fd, 0, length);
  if (!bytes) return {Property::Is::unreadable, {}};
  return {Property::Is::read, std::move(*bytes)};
}

void note_reg(Notes& notes, const Property& reg) {
  if (reg.is == Property::Is::missing)
    notes.add("no reg: a query fails");
  else if (reg.is == Property::Is::unreadable)
    notes.add("reg cannot be read: a query fails");
  else if (reg.bytes.size() < 8)
    notes.add("reg of " + std::to_string(reg.bytes.size()) + " bytes: the missing cells read as 0");
  else if (reg.bytes.size() > 8)
    notes.add("reg holds more than two cells: only the first two are read");
}

void note_image(Notes& notes, std::uint32_t offset, std::uint32_t length,
                std::optional<std::uint64_t> size) {
  if (!size || length == 0) return;
  if (offset >= *size)
    notes.add("the image ends at " + hex(*size) + ", before the field starts");
  else if (std::uint64_t{offset} + length > *size)
    notes.add("the image ends at " + hex(*size) + ", before the field ends");
}

// The kernel's nvmem cells may be bit fields; a query gives whole bytes,
// and never reads `bits`.
void note_bits(Notes& notes, const std::string& child_path) {
  const Property bits = read_property(child_path + "/bits", 8);
  if (bits.is == Property::Is::missing) return;
  if (bits.is == Property::Is::unreadable) {
    notes.add("bits cannot be read");
    return;
  }
  notes.add("bits <" + std::to_string(be32_at(bits.bytes, 0)) + " " +
            std::to_string(be32_at(bits.bytes, 4)) + "> not applied: the bytes are whole");
}

void note_name(Notes& notes, const std::string& name) {
  if (name.empty())
    notes.add("empty name: no query reaches it");
  else if (option_named(name))
    notes.add("named like an option: no query reaches it");
}

}  // namespace

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += ch;
    }
  }
  return out;
}

void list_efuse_fields_at(const std::string& node_path, const std::string& nvmem_path,
                          const std::function<void(std::string_view)>& emit) {
  const std::optional<std::uint64_t> size = image_size(nvmem_path);
  std::map<std::string, std::string> first_dir;  // name -> the node a query of it gives
  walk_efuse_node(node_path, [&](const Child& c) {
    // The notes in the order the README gives them: what a query of the
    // name gives, then where the field lies, then the field's own files.
    Notes notes;
    const auto [first, inserted] = first_dir.try_emplace(c.name, c.dir);
    if (!inserted) notes.add("shadowed by " + escaped(first->second));
    const std::string path(c.path);
    const Property reg = read_property(path + "/reg", kRegProbe);
    std::string line = escaped(c.name) + '\t';
    if (reg.is == Property::Is::read) {
      const std::uint32_t offset = be32_at(reg.bytes, 0), length = be32_at(reg.bytes, 4);
      line += hex(offset) + '\t' + std::to_string(length);
      note_image(notes, offset, length, size);
    } else {
      line += "-\t-";
    }
    note_reg(notes, reg);
    note_bits(notes, path);
    note_name(notes, c.name);
    line += '\t' + escaped(c.dir);
    if (!notes.text().empty()) line += '\t' + notes.text();
    line += '\n';
    emit(line);
    return false;
  });
}

void list_efuse_fields(const std::function<void(std::string_view)>& emit) {
  list_efuse_fields_at(std::string(kEfuseNodePath), std::string(kEfuseNvmemPath), emit);
}
