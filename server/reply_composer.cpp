/*
 * Turns a loaded release into the patch server's reply bytes. Build moves each form of a Release
 * into a FormIndex and precomputes three things: the SERVER_LIST line, the sorted set of file
 * records that each published version holds, and lower-case name tables. It refuses the whole
 * release when a check list disagrees with the file records. Query, FileInfo and CheckList first
 * resolve the form through Find, then compose from that index. Query and CheckList keep composed
 * replies in per-form caches under the form's mutex, so later calls with the same key share one
 * string.
 */
#include "server/reply_composer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "storage/compressed_block.h"

namespace server {
namespace {

// The reply's lines (each with its LF) and the empty line that ends it. A reply without lines is
// the empty line alone, sent as LF LF: the launcher reads until it sees two LF in a row.
std::string EndReply(std::string lines) {
  // Every line already ends in LF, so one more LF makes the closing empty line: "VERSION : 5\n"
  // becomes "VERSION : 5\n\n".
  if (lines.empty()) return "\n\n";
  lines.push_back('\n');
  return lines;
}

// Folds only ASCII A-Z; every other byte stays as it is, so name matching ignores letter case only
// for ASCII letters.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes the low byte first through the unsigned form, so 13 becomes 0D 00 00 00 and -1 becomes FF
// FF FF FF.
void AppendLe32(std::string& out, int32_t value) {
  uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::string CheckListReply(int32_t version, const std::string& text) {
  // The chunk size must be at least 1; a lone LF is the empty list.
  std::string chunk = text.empty() ? std::string("\n") : text;
  std::string block = storage::CompressBlock(chunk);
  // An empty result counts as a failed compression, and the block replaces the text only when
  // strictly shorter; the size field always gives the length of what is actually sent.
  if (!block.empty() && block.size() < chunk.size()) chunk = std::move(block);
  std::string reply;
  reply.reserve(8 + chunk.size());
  AppendLe32(reply, version);
  AppendLe32(reply, static_cast<int32_t>(chunk.size()));
  reply += chunk;
  return reply;
}

}  // namespace

std::string EscapeServerText(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each ':', '\\' or '"' gets three backslashes in front of it, meant for the two rounds of
    // unescaping the header describes; every other character passes unchanged.
    if (c == ':' || c == '\\' || c == '"') out += "\\\\\\";
    out.push_back(c);
  }
  return out;
}

std::shared_ptr<const ServedRelease> ServedRelease::Build(Release release, std::string& error) {
  // The constructor is private, so make_shared cannot reach it; the indexes are filled through
  // this non-const pointer before it is handed out as const.
  auto served = std::shared_ptr<ServedRelease>(new ServedRelease());
  for (auto& [appName, form] : release.forms) {
    auto index = std::make_unique<FormIndex>();
    // The form is moved out of the by-value release; `f` refers into the heap-held index, whose
    // address stays the same after the unique_ptr moves into forms_.
    index->form = std::move(form);
    const FormRelease& f = index->form;
    // A form without mirrors leaves serverListLine empty, so its replies carry no SERVER_LIST line
    // at all.
    if (!f.mirrors.empty()) {
      std::string line = "SERVER_LIST : ";
      for (size_t i = 0; i < f.mirrors.size(); ++i) {
        if (i > 0) line += ":";
        line += EscapeServerText(f.mirrors[i]);
      }
      index->serverListLine = line + "\n";
    }
    // Walk the versions in order, keeping the newest file record of every published name.
    std::unordered_map<std::string, uint32_t> newest;
    size_t next = 0;
    for (const ReleaseVersion& v : f.versions) {
      // Files ascend by version, so one cursor serves every version: before version v's check list
      // is read, `newest` maps each published name to its last record at or below v, later records
      // overwriting earlier ones.
      while (next < f.files.size() && f.files[next].version <= v.version) {
        newest[f.files[next].publishedName] = static_cast<uint32_t>(next);
        ++next;
      }
      std::vector<uint32_t> present;
      auto list = f.checkLists.find(v.version);
      // Every published version needs a check list; the first one missing fails the whole release
      // with nullptr, so no partial index is ever returned.
      if (list == f.checkLists.end()) {
        error = appName + ": no check list of version " + std::to_string(v.version);
        return nullptr;
      }
      for (const CheckEntry& e : list->second) {
        auto it = newest.find(e.name);
        // The check line must match the newest record of its name up to this version in both
        // checksum and size; a name with no record yet also fails.
        if (it == newest.end() || f.files[it->second].checksum != e.checksum ||
            f.files[it->second].size != e.size) {
          error = appName + ": check list of version " + std::to_string(v.version) + " names " +
                  e.name + " unlike its file record";
          return nullptr;
        }
        present.push_back(it->second);
      }
      // Sorted and deduplicated so FileInfo can binary_search it and a name listed twice yields
      // one record; ascending record indexes are also publication order.
      std::sort(present.begin(), present.end());
      present.erase(std::unique(present.begin(), present.end()), present.end());
      index->present.push_back(std::move(present));
    }
    // Every record of a name goes into both tables, not only the newest, in ascending order;
    // FileInfo picks among them by version.
    for (uint32_t i = 0; i < f.files.size(); ++i) {
      index->byLowerPublished[Lower(f.files[i].publishedName)].push_back(i);
      index->byLowerPlain[Lower(f.files[i].plainName)].push_back(i);
    }
    served->forms_.emplace(appName, std::move(index));
  }
  return served;
}

std::vector<std::string> ServedRelease::FormNames() const {
  std::vector<std::string> names;
  // forms_ is an ordered map, so names come out ascending, forms without versions included.
  for (const auto& entry : forms_) names.push_back(entry.first);
  return names;
}

std::vector<uint32_t> ServedRelease::InReplyOrder(const FormIndex& index,
                                                  std::vector<uint32_t> files) {
  const FormRelease& f = index.form;
  if (!f.launcherName.empty()) {
    // stable_partition keeps publication order in both groups and moves only records whose plain
    // name equals the launcher's to the end.
    std::stable_partition(files.begin(), files.end(),
                          [&](uint32_t i) { return f.files[i].plainName != f.launcherName; });
  }
  return files;
}

const ServedRelease::FormIndex* ServedRelease::Find(std::string_view appName) const {
  auto it = forms_.find(appName);
  // A form listed with no versions counts as never published; this also guarantees every caller a
  // non-empty versions list.
  if (it == forms_.end() || it->second->form.versions.empty()) return nullptr;
  return it->second.get();
}

std::string ServedRelease::ComposeQuery(const FormIndex& index, int32_t version) {
  const FormRelease& f = index.form;
  const size_t count = f.versions.size();
  size_t first = 0;  // first version above `version`
  while (first < count && f.versions[first].version <= version) ++first;

  // Files held at version index `cut` whose record is newer than the asker's version, in ascending
  // order.
  auto newer = [&](size_t cut) {
    std::vector<uint32_t> out;
    for (uint32_t i : index.present[cut]) {
      if (f.files[i].version > version) out.push_back(i);
    }
    return out;
  };

  std::vector<uint32_t> files;
  bool stop = false;
  // Stops at the first version above the asker's that is continue-marked or the last one, and
  // takes its newer files. A marked version with no newer files leaves `files` empty, so the loop
  // goes on. Example: versions 1, 2 marked, 3, and a launcher at 1 with nothing newer held at 2:
  // version 2 is passed over and 3 answers without "continue ...".
  for (size_t i = first; i < count && files.empty(); ++i) {
    if (f.versions[i].continueMark || i + 1 == count) {
      files = newer(i);
      stop = !files.empty() && f.versions[i].continueMark;
    }
  }
  std::string reply;
  // Nothing newer even at the last version: the VERSION line goes before the SERVER_LIST line.
  if (files.empty()) {
    reply = "VERSION : " + std::to_string(f.LatestVersion()) + "\n" + index.serverListLine;
  } else {
    reply = index.serverListLine;
    for (uint32_t i : InReplyOrder(index, std::move(files))) reply += f.files[i].FileLine() + "\n";
    if (stop) reply += "continue ...\n";
  }
  return EndReply(std::move(reply));
}

std::shared_ptr<const std::string> ServedRelease::Query(std::string_view appName,
                                                        int32_t version) const {
  const FormIndex* index = Find(appName);
  // Unknown or unpublished forms get LF LF, built fresh each time and never cached.
  if (index == nullptr) return std::make_shared<const std::string>(EndReply({}));
  // The reply depends on `version` only through how many versions it has reached.
  size_t reached = 0;
  while (reached < index->form.versions.size() && index->form.versions[reached].version <= version)
    ++reached;
  {
    std::lock_guard<std::mutex> lock(index->cacheMutex);
    auto it = index->queryCache.find(reached);
    if (it != index->queryCache.end()) return it->second;
  }
  // The lock is not held while composing, so two threads may compose the same key at once.
  auto reply = std::make_shared<const std::string>(ComposeQuery(*index, version));
  std::lock_guard<std::mutex> lock(index->cacheMutex);
  // emplace keeps the reply stored first, and both threads return that one.
  return index->queryCache.emplace(reached, reply).first->second;
}

std::string ServedRelease::FileInfo(std::string_view appName, const std::vector<std::string>& names,
                                    std::optional<int32_t> checkedVersion) const {
  const FormIndex* index = Find(appName);
  if (index == nullptr) return EndReply({});
  const FormRelease& f = index->form;
  // Find guarantees at least one version, so the newest index is valid; a checkedVersion that was
  // never published leaves `at` there.
  size_t at = f.versions.size() - 1;
  if (checkedVersion) {
    for (size_t i = 0; i < f.versions.size(); ++i) {
      if (f.versions[i].version == *checkedVersion) at = i;
    }
  }
  const std::vector<uint32_t>& held = index->present[at];
  // The record of `lower` that version `at` holds: its newest record up to that version, if
  // that version's list names it.
  auto lookup = [&](const std::unordered_map<std::string, std::vector<uint32_t>>& table,
                    const std::string& lower) -> std::optional<uint32_t> {
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    // Walks the name's records from newest to oldest and returns the first one this version holds;
    // binary_search relies on `held` being sorted.
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
      if (std::binary_search(held.begin(), held.end(), *r)) return *r;
    }
    return std::nullopt;
  };
  std::string reply = index->serverListLine;
  // Two names resolving to the same record, such as its published and its plain name, send it
  // once; names not found are skipped without a line.
  std::unordered_set<uint32_t> sent;
  for (const std::string& name : names) {
    const std::string lower = Lower(name);
    // Published names win over a plain name that happens to read the same.
    std::optional<uint32_t> found = lookup(index->byLowerPublished, lower);
    if (!found) found = lookup(index->byLowerPlain, lower);
    if (!found || !sent.insert(*found).second) continue;
    reply += f.files[*found].FileLine() + "\n";
  }
  return EndReply(std::move(reply));
}

std::string ServedRelease::ComposeCheckList(const FormIndex& index, int32_t version) {
  const FormRelease& f = index.form;
  // Version 0 gets header 0 and a lone-LF list without looking at the form.
  if (version == 0) return CheckListReply(0, std::string());
  for (size_t i = 0; i < f.versions.size(); ++i) {
    if (f.versions[i].version != version) continue;
    std::string text;
    // Lines follow the same order as Query's file lines, with the launcher's file last.
    for (uint32_t k : InReplyOrder(index, index.present[i])) text += f.files[k].CheckLine() + "\n";
    return CheckListReply(version, text);
  }
  // A version never published gets the newest version's number with an empty list.
  return CheckListReply(f.LatestVersion(), std::string());
}

std::shared_ptr<const std::string> ServedRelease::CheckList(std::string_view appName,
                                                            int32_t version) const {
  const FormIndex* index = Find(appName);
  // Unknown forms echo the asked version with an empty list, uncached.
  if (index == nullptr) return std::make_shared<const std::string>(CheckListReply(version, {}));
  {
    std::lock_guard<std::mutex> lock(index->cacheMutex);
    auto it = index->checkCache.find(version);
    if (it != index->checkCache.end()) return it->second;
  }
  auto reply = std::make_shared<const std::string>(ComposeCheckList(*index, version));
  // Only published versions are kept: a flood of made-up versions must not grow the cache.
  bool published = false;
  // Checked after composing, since ComposeCheckList also answers unpublished versions; a linear
  // scan over the versions.
  for (const ReleaseVersion& v : index->form.versions) published |= v.version == version;
  if (!published) return reply;
  std::lock_guard<std::mutex> lock(index->cacheMutex);
  return index->checkCache.emplace(version, reply).first->second;
}

}  // namespace server
