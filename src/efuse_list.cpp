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

namespace {

// Nine bytes of `reg` hold its two cells and show whether more follow.
constexpr std::uint32_t kRegProbe = 9;

// Returns the image's size when the file reports one, and nothing
// otherwise. sysfs reports the nvmem device's size. A missing image is not
// an error for a listing.
std::optional<std::uint64_t> image_size(PathRef path) {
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

// A property as the list sees it: its first bytes, or the reason it has
// none.
struct Property {
  enum class Is { missing, unreadable, read } is;
  Bytes bytes;
};

// A property may exist and still fail to open (a link that loops, say) or
// to read (a directory, or a driver that returns EIO). A query that reads
// it then fails, so the list notes it and goes on.
Property read_property(PathRef path, std::uint32_t length) {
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

// The kernel's nvmem cells may be bit fields. A query never reads `bits`:
// it writes whole bytes.
void note_bits(Notes& notes, const Property& bits) {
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

void list_efuse_fields_at(std::string_view node_path, PathRef nvmem_path,
                          const std::function<void(std::string_view)>& emit) {
  const std::optional<std::uint64_t> size = image_size(nvmem_path);
  std::map<std::string, std::string> first_dir;  // name -> the node a query of it gives
  ChildWalk walk(node_path);
  while (walk.next()) {
    // The notes come in the order the man page lists them: first which node
    // a query of the name gives, then where the field lies, then the
    // field's own files.
    Notes notes;
    const auto [first, inserted] = first_dir.try_emplace(walk.name(), walk.dir());
    if (!inserted) notes.add("shadowed by " + escaped(first->second));
    const Property reg = read_property(walk.file("reg"), kRegProbe);
    std::string line = escaped(walk.name()) + '\t';
    if (reg.is == Property::Is::read) {
      const std::uint32_t offset = be32_at(reg.bytes, 0), length = be32_at(reg.bytes, 4);
      line += hex(offset) + '\t' + std::to_string(length);
      note_image(notes, offset, length, size);
    } else {
      line += "-\t-";
    }
    note_reg(notes, reg);
    note_bits(notes, read_property(walk.file("bits"), 8));
    note_name(notes, walk.name());
    line += '\t' + escaped(walk.dir());
    if (!notes.text().empty()) line += '\t' + notes.text();
    line += '\n';
    emit(line);
  }
}

void list_efuse_fields(const std::function<void(std::string_view)>& emit) {
  list_efuse_fields_at(kEfuseNodePath, kEfuseNvmemPath, emit);
}
