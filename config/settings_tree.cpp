/*
 * Stores settings as a tree of nodes, one per dotted key segment, and each node owns its children
 * in a map keyed by segment name. SettingsTree is a handle to a SettingsTreeImpl that holds the
 * root and a recursive lock. Every public method answers a default when that body is missing, and
 * otherwise takes the lock through XENV_LOCK for its whole run. Reads go through Find, which never
 * creates anything; setters go through FindOrCreate, which refuses unstorable keys and builds
 * missing branches, and then convert the value through SetIntOn, SetFloatsOn or SetStringOn.
 * Remove clears a value and prunes the branches it leaves empty, and Visit walks the tree depth
 * first.
 */
#include "config/settings_tree.h"

#include <map>
#include <new>

#include "config/number_text.h"
#include "platform/lock.h"

namespace config {

namespace {

// Find and FindOrCreate cut an inner segment the same way, so a lookup reaches the branch its
// setter built. Two keys whose inner segments agree in their first 127 bytes share that branch,
// and the last segment is never cut.
constexpr size_t kMaxInnerSegment = 127;  // segments before the last are cut to this length

// Records the operation's location in the lock, as every owner of an RecursiveLock does.
#define XENV_LOCK(impl) platform::ScopedLock xenvGuard((impl)->lock, "XEnv", __LINE__)

struct SettingsNode {
  std::string name;
  // The full dotted key that Visit reports. For the node a key ends on it is the key exactly as
  // given; for a branch it is rebuilt from the segment names above it.
  std::string key;
  // A non-owning link to the parent, which Remove uses to climb; the parent's map owns this node.
  SettingsNode* parent = nullptr;
  // std::string compares bytes as unsigned characters; a prefix sorts first.
  std::map<std::string, std::unique_ptr<SettingsNode>, std::less<>> children;
  SettingType type = XENV_NONE;
  int32_t intValue = 0;
  // Components of float, vector and quaternion entries; SetFloatsOn zeroes the ones a type does
  // not use.
  float f[4] = {0, 0, 0, 0};
  std::string text;
};

}  // namespace

class SettingsTreeImpl {
 public:
  platform::RecursiveLock lock{"_XEnvStructImpl"};
  SettingsNode root;

  SettingsTreeImpl() { root.name = "ROOT"; }

  // Walks one segment per dot and returns nullptr at the first missing branch, so any key,
  // storable or not, is looked up without allocating. It also returns branch nodes, which is why
  // HasKey is true for a branch.
  SettingsNode* Find(std::string_view key) {
    SettingsNode* node = &root;
    for (;;) {
      const size_t dot = key.find('.');
      if (dot == std::string_view::npos) {
        auto it = node->children.find(key);
        return it == node->children.end() ? nullptr : it->second.get();
      }
      const std::string_view segment = key.substr(0, std::min(dot, kMaxInnerSegment));
      auto it = node->children.find(segment);
      if (it == node->children.end()) return nullptr;
      node = it->second.get();
      key = key.substr(dot + 1);
    }
  }

  // The node of `key`, created with its missing branches; `created` tells whether it is new.
  // nullptr for a key that is not storable.
  SettingsNode* FindOrCreate(std::string_view key, bool& created) {
    created = false;
    if (!SettingsTree::IsStorableKey(key)) return nullptr;
    // Kept because the key view is shortened as segments are used up, and the final node stores
    // the whole key.
    const std::string_view whole = key;
    SettingsNode* node = &root;
    for (;;) {
      const size_t dot = key.find('.');
      const bool last = dot == std::string_view::npos;
      const std::string_view segment = last ? key : key.substr(0, std::min(dot, kMaxInnerSegment));
      auto it = node->children.find(segment);
      if (it != node->children.end()) {
        node = it->second.get();
      } else {
        auto child = std::make_unique<SettingsNode>();
        child->name = std::string(segment);
        child->parent = node;
        if (last) {
          child->key = std::string(whole);
        } else {
          // Example: creating a.b.c from nothing gives branch a with key a, branch b with key a.b,
          // and the final node c with key a.b.c.
          child->key = node == &root ? child->name : node->key + "." + child->name;
        }
        // The raw pointer is taken before the move, because child is empty afterwards.
        SettingsNode* raw = child.get();
        node->children.emplace(child->name, std::move(child));
        node = raw;
        // created is set only when the final node is new; reaching an existing node, even a bare
        // branch, leaves it false.
        if (last) created = true;
      }
      if (last) return node;
      key = key.substr(dot + 1);
    }
  }

  // A text entry stays text and takes the decimal form, so setting 42 on it stores "42"; any other
  // type, a float included, becomes an int.
  static void SetIntOn(SettingsNode* n, int32_t v) {
    if (n->type == XENV_TEXT) {
      n->text = std::to_string(v);
    } else {
      n->type = XENV_INT;
      n->intValue = v;
    }
  }
  // As in SetIntOn, a text entry keeps its type and takes the numbers as text; otherwise the type
  // is replaced and the unused slots are zeroed.
  static void SetFloatsOn(SettingsNode* n, SettingType type, const float* v, int count) {
    if (n->type == XENV_TEXT) {
      n->text = FixedListText(v, count);
    } else {
      n->type = type;
      for (int i = 0; i < 4; ++i) n->f[i] = i < count ? v[i] : 0.0f;
    }
  }
  // A numeric entry keeps its type and parses the text into it; only a valueless or text entry
  // stores the text as given.
  static void SetStringOn(SettingsNode* n, std::string_view t) {
    switch (n->type) {
      case XENV_INT: SetIntOn(n, ParseIntPrefix(t)); break;
      case XENV_FLOAT: {
        const float v = SaturateToFloat(ParseDoublePrefix(t));
        SetFloatsOn(n, XENV_FLOAT, &v, 1);
        break;
      }
      case XENV_VECTOR:
      case XENV_QUATERNION: {
        const int count = n->type == XENV_VECTOR ? 3 : 4;
        float v[4];
        ParseFloatList(t, v, count);
        SetFloatsOn(n, n->type, v, count);
        break;
      }
      case XENV_TEXT:
      case XENV_NONE:
        n->type = XENV_TEXT;
        n->text = std::string(t);
        break;
    }
  }

  static std::string TextOf(const SettingsNode* n) {
    switch (n->type) {
      case XENV_NONE: return "<NULL>";
      case XENV_INT: return std::to_string(n->intValue);
      case XENV_FLOAT: return FixedListText(n->f, 1);
      case XENV_VECTOR: return FixedListText(n->f, 3);
      case XENV_QUATERNION: return FixedListText(n->f, 4);
      case XENV_TEXT: return n->text;
    }
    // Reached only for a type value outside the enum.
    return {};
  }

  // Recursive: the depth is bounded by kMaxKeyDepth.
  static int VisitNode(const SettingsNode* n, SettingsTree::SettingsVisitor& f) {
    int count = 0;
    // Only nodes that carry a value are counted and reported; branches, the root among them, are
    // walked but add nothing.
    if (n->type != XENV_NONE) {
      ++count;
      switch (n->type) {
        case XENV_TEXT: f.OnString(n->key, n->text); break;
        case XENV_FLOAT: f.OnFloat(n->key, n->f[0]); break;
        case XENV_VECTOR: f.OnVector(n->key, n->f[0], n->f[1], n->f[2]); break;
        case XENV_QUATERNION: f.OnQuaternion(n->key, n->f[0], n->f[1], n->f[2], n->f[3]); break;
        case XENV_INT: f.OnInt(n->key, n->intValue); break;
        case XENV_NONE: break;
      }
    }
    // Children come in the map's byte order of their names.
    for (const auto& [name, child] : n->children) count += VisitNode(child.get(), f);
    return count;
  }
};

bool SettingsTree::IsStorableKey(std::string_view key) {
  // Example: a.b.c has three segments; a key with 16 dots reaches 17 segments and is refused as
  // soon as that dot is seen.
  if (key.size() > kMaxKeyLength) return false;
  size_t segments = 1;
  for (const char c : key) {
    if (c == '.' && ++segments > kMaxKeyDepth) return false;
  }
  return true;
}

// With std::nothrow a failed allocation leaves impl_ null instead of throwing, and each method
// then answers its default.
SettingsTree::SettingsTree() : impl_(new (std::nothrow) SettingsTreeImpl) {}

SettingsTree::~SettingsTree() { delete impl_; }

SettingsTree& SettingsTree::Instance() {
  // Never destroyed: detached worker threads may still read settings while the process exits.
  static SettingsTree* const instance = new SettingsTree;
  return *instance;
}

void SettingsTree::SetInt(std::string_view key, int32_t value) {
  if (!impl_) return;
  XENV_LOCK(impl_);
  bool created = false;
  // An unstorable key yields no node, so the call does nothing.
  if (SettingsNode* n = impl_->FindOrCreate(key, created)) SettingsTreeImpl::SetIntOn(n, value);
}

void SettingsTree::SetFloat(std::string_view key, float value) {
  if (!impl_) return;
  XENV_LOCK(impl_);
  bool created = false;
  if (SettingsNode* n = impl_->FindOrCreate(key, created)) {
    SettingsTreeImpl::SetFloatsOn(n, XENV_FLOAT, &value, 1);
  }
}

void SettingsTree::SetString(std::string_view key, std::string_view text) {
  if (!impl_) return;
  XENV_LOCK(impl_);
  bool created = false;
  if (SettingsNode* n = impl_->FindOrCreate(key, created)) SettingsTreeImpl::SetStringOn(n, text);
}

void SettingsTree::SetString(std::string_view key, const char* text) {
  SetString(key, text ? std::string_view(text) : std::string_view());
}

void SettingsTree::SetVector(std::string_view key, float x, float y, float z) {
  if (!impl_) return;
  XENV_LOCK(impl_);
  bool created = false;
  const float v[3] = {x, y, z};
  if (SettingsNode* n = impl_->FindOrCreate(key, created))
    SettingsTreeImpl::SetFloatsOn(n, XENV_VECTOR, v, 3);
}

void SettingsTree::SetQuaternion(std::string_view key, float x, float y, float z, float w) {
  if (!impl_) return;
  XENV_LOCK(impl_);
  bool created = false;
  const float v[4] = {x, y, z, w};
  if (SettingsNode* n = impl_->FindOrCreate(key, created)) {
    SettingsTreeImpl::SetFloatsOn(n, XENV_QUATERNION, v, 4);
  }
}

std::string SettingsTree::GetString(std::string_view key, const char* defaultText) {
  const char* fallback = defaultText ? defaultText : "<NULL>";
  if (!impl_) return fallback;
  XENV_LOCK(impl_);
  const SettingsNode* n = impl_->Find(key);
  // A present branch answers through TextOf with "<NULL>", not with the caller's default.
  return n ? SettingsTreeImpl::TextOf(n) : std::string(fallback);
}

std::string SettingsTree::GetString(std::string_view key, const std::string& defaultText) {
  return GetString(key, defaultText.c_str());
}

int32_t SettingsTree::GetInt(std::string_view key, int32_t defaultValue) {
  if (!impl_) return defaultValue;
  XENV_LOCK(impl_);
  const SettingsNode* n = impl_->Find(key);
  if (!n) return defaultValue;
  if (n->type == XENV_INT) return n->intValue;
  // A float is saturated into the int32 range; vectors, quaternions and text are parsed from their
  // text form.
  if (n->type == XENV_FLOAT) return SaturateToInt32(double(n->f[0]));
  return ParseIntPrefix(SettingsTreeImpl::TextOf(n));
}

bool SettingsTree::HasKey(std::string_view key) {
  if (!impl_) return false;
  XENV_LOCK(impl_);
  return impl_->Find(key) != nullptr;
}

void SettingsTree::Remove(std::string_view key) {
  if (!impl_) return;
  XENV_LOCK(impl_);
  SettingsNode* node = impl_->Find(key);
  if (node == nullptr) return;
  // The value is cleared first; the node itself stays if it still has children.
  node->type = XENV_NONE;
  node->intValue = 0;
  node->text.clear();
  // Climbs from the cleared node and erases each node left with no value and no children. Example:
  // with only a.b stored, removing a.b erases b and then a, and stops at the root.
  while (node != nullptr && node != &impl_->root && node->type == XENV_NONE &&
         node->children.empty()) {
    SettingsNode* parent = node->parent;
    if (parent == nullptr) break;
    parent->children.erase(node->name);
    node = parent;
  }
}

SettingType SettingsTree::GetType(std::string_view key) {
  if (!impl_) return XENV_NONE;
  XENV_LOCK(impl_);
  const SettingsNode* n = impl_->Find(key);
  return n ? n->type : XENV_NONE;
}

int SettingsTree::Visit(SettingsVisitor& functor) {
  if (!impl_) return 0;
  XENV_LOCK(impl_);
  // Starts at the root, which no setter gives a value, so the count is the number of entries.
  return SettingsTreeImpl::VisitNode(&impl_->root, functor);
}

// ApplyConfigText and the file functions take this lock to hold several calls together as one
// step.
platform::Lockable* SettingsTree::Lock() { return impl_ ? &impl_->lock : nullptr; }

}  // namespace config
