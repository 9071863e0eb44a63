/*
 * Binds an XML element's attributes to members of the derived object and walks its tree of child
 * objects to reset, print, copy, save and restore them. Each AddAttribute call appends a binding
 * that holds the member's address, its name, its default and its flags, and sets the member to
 * that default at once. Parsing marks bindings present and parsed, and printing writes only
 * present ones. SaveState, RestoreState and CopyFrom pair bindings and children by position, so
 * both sides must have bound them in the same order.
 */
#include "woxa_core/xml_object.h"

#include <ostream>
#include <sstream>
#include <typeinfo>

#include "xml_snapshot.h"
#include "xml_values.h"

namespace WoxaCore {

using detail::AttributeBinding;

XMLObject::XMLObject(bool isCollection, bool printWhenEmpty)
    : collection_(isCollection), printWhenEmpty_(printWhenEmpty) {}

XMLObject::~XMLObject() = default;

bool XMLObject::ElementNameMatches(const wxString& name) const { return name == GetElementName(); }

namespace {

// Puts the member back to the binding's default.
void ApplyDefault(AttributeBinding& b) {
  // A wxString member is always cleared, so its default is the empty string. Any other type takes
  // the alternative of the same type from defaultValue, and std::get throws bad_variant_access if
  // defaultValue holds another type.
  std::visit(
      [&](auto* member) {
        using T = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_same_v<T, wxString>) member->clear();
        else *member = std::get<T>(b.defaultValue);
      },
      b.member);
}

}  // namespace

template <typename T, typename D>
void XMLObject::Bind(std::string_view literal, const wxString* text, T& member, D defaultValue, bool isKey) {
  // Made in place: a record binds some fifty attributes per object.
  AttributeBinding& b = attributes_.emplace_back();
  // A wxString name is converted and kept in ownName. An AttributeName is stored as its view in
  // literalName.
  if (text) b.ownName = text->utf8_string();
  else b.literalName = literal;
  b.member = &member;
  // The typed pointer is used for visiting. The untyped address is what FindBinding(const void*)
  // and SetAttributeNull compare against.
  b.address = &member;
  b.defaultValue = defaultValue;
  b.isKey = isKey;
  // The member is set to its default as soon as it is bound, before any parse.
  ApplyDefault(b);
}

// Bool attributes are never keys.
void XMLObject::AddAttribute(const wxString& name, bool& member, bool defaultValue) {
  Bind({}, &name, member, defaultValue, false);
}
void XMLObject::AddAttribute(const wxString& name, int& member, int defaultValue, bool isKey) {
  Bind({}, &name, member, defaultValue, isKey);
}
void XMLObject::AddAttribute(const wxString& name, long long& member, long long defaultValue,
                             bool isKey) {
  Bind({}, &name, member, defaultValue, isKey);
}
// String attributes take no default argument; ApplyDefault clears them instead.
void XMLObject::AddAttribute(const wxString& name, wxString& member, bool isKey) {
  Bind({}, &name, member, std::monostate(), isKey);
}
void XMLObject::AddAttribute(AttributeName name, bool& member, bool defaultValue) {
  Bind(name.View(), nullptr, member, defaultValue, false);
}
void XMLObject::AddAttribute(AttributeName name, int& member, int defaultValue, bool isKey) {
  Bind(name.View(), nullptr, member, defaultValue, isKey);
}
void XMLObject::AddAttribute(AttributeName name, long long& member, long long defaultValue, bool isKey) {
  Bind(name.View(), nullptr, member, defaultValue, isKey);
}
void XMLObject::AddAttribute(AttributeName name, wxString& member, bool isKey) {
  Bind(name.View(), nullptr, member, std::monostate(), isKey);
}

// Only the address is kept, so the child must outlive this object. Children are visited in the
// order they were added, and the positional pairing in SaveState and CopyChildrenFrom relies on
// that order.
void XMLObject::AddChild(XMLObject& child) { children_.push_back(&child); }

AttributeBinding* XMLObject::FindBinding(const void* member) const {
  for (const auto& b : attributes_)
    if (b.address == member) return const_cast<AttributeBinding*>(&b);
  return nullptr;
}

// A linear scan in binding order; when two bindings share a name, only the first can be found.
AttributeBinding* XMLObject::FindBinding(std::string_view name) const {
  for (const auto& b : attributes_)
    if (b.Name() == name) return const_cast<AttributeBinding*>(&b);
  return nullptr;
}

AttributeBinding* XMLObject::FindBinding(const wxString& name) const {
  // A name that is not valid text matches no binding (the names are UTF-8).
  const std::string utf8 = name.utf8_string();
  if (utf8.empty() && !name.empty()) return nullptr;
  return FindBinding(std::string_view(utf8));
}

// For example, with n = 5 and from = 3, the indices checked are 3, 2, 4, 1, 5 (skipped), then 0.
// At d = 3 both loop conditions fail, so every binding has been tried once. Setting nextBinding_
// to i + 1 means calls made in binding order succeed at d = 0.
bool XMLObject::SetAttributeNull(const void* member, bool isNull) {
  // Nearest first, both ways from where the last one was found (from - 1 - d
  // wraps past n once d reaches from).
  const size_t n = attributes_.size();
  // A stale hint (for example, after the last binding matched) starts the search at 0. With no
  // bindings the loop never runs, and the call returns false.
  const size_t from = nextBinding_ < n ? nextBinding_ : 0;
  for (size_t d = 0; from + d < n || d < from; ++d) {
    for (const size_t i : {from + d, from - 1 - d}) {
      if (i >= n || attributes_[i].address != member) continue;
      // Only the present flag changes; the member's value and the parsed flag are left as they
      // are.
      attributes_[i].present = !isNull;
      nextBinding_ = i + 1;
      return true;
    }
  }
  return false;
}

bool XMLObject::IsAttributeNull(const void* member) const {
  const AttributeBinding* b = FindBinding(member);
  // A member with no binding is reported as not null.
  return b && !b->present;
}

bool XMLObject::AttributeWasParsed(const void* member) const {
  const AttributeBinding* b = FindBinding(member);
  return b && b->parsed;
}

// Unlike a parse from a document, this marks the binding present but not parsed, so
// AttributeWasParsed still tells the two sources apart.
bool XMLObject::SetAttribute(const wxString& name, const wxString& text, wxString* error) {
  AttributeBinding* b = FindBinding(name);
  if (!b) {
    if (error) *error = wxString::Format("no attribute \"%s\"", name);
    return false;
  }
  if (!detail::ParseValue(*b, text, error)) return false;
  b->present = true;
  return true;
}

// Clears both flags too, so the object prints no attributes until they are set again.
void XMLObject::SetToDefaults() {
  for (auto& b : attributes_) {
    ApplyDefault(b);
    b.present = false;
    b.parsed = false;
  }
  for (XMLObject* child : children_) child->SetToDefaults();
}

void XMLObject::EnumAttributes(const std::function<void(const AttributeInfo&)>& visit) const {
  for (const auto& b : attributes_) {
    // The type comes from the member pointer's type, and anything that is not bool, int or long
    // long is reported as String.
    const AttributeType type = std::visit(
        [](auto* m) {
          using T = std::remove_pointer_t<decltype(m)>;
          if constexpr (std::is_same_v<T, bool>) return AttributeType::Bool;
          else if constexpr (std::is_same_v<T, int>) return AttributeType::Int32;
          else if constexpr (std::is_same_v<T, long long>) return AttributeType::Int64;
          else return AttributeType::String;
        },
        b.member);
    visit({b.NameText(), type, b.present, b.parsed, b.isKey, detail::FormatValue(b)});
  }
}

void XMLObject::EnumChildObjects(const std::function<void(const XMLObject&)>& visit) const {
  for (const XMLObject* child : children_) visit(*child);
}

// printWhenEmpty_ forces output. Otherwise the element prints only if it has a present attribute
// or a child that would print.
bool XMLObject::WouldPrint() const {
  if (printWhenEmpty_ || HasChildElements()) return true;
  for (const auto& b : attributes_)
    if (b.present) return true;
  return false;
}

bool XMLObject::HasChildElements() const {
  for (const XMLObject* child : children_)
    if (child->WouldPrint()) return true;
  return false;
}

XMLObject* XMLObject::FindChildElement(const wxString& name) const {
  for (XMLObject* child : children_)
    if (child->ElementNameMatches(name)) return child;
  return nullptr;
}

// Returns only existing children. A null result sends the element to OnUnhandledChildElement.
XMLObject* XMLObject::ChildForElement(const wxString& name) { return FindChildElement(name); }

// These hooks accept everything by default, so unknown attributes and child elements are ignored.
bool XMLObject::OnUnhandledAttribute(const wxString&, const wxString&, wxString*) { return true; }
bool XMLObject::OnUnhandledChildElement(const wxString&, wxString*) { return true; }
bool XMLObject::EndAttributes(wxString*) { return true; }
bool XMLObject::EndElement(wxString*) { return true; }

// The whole attribute text is built in one string and written once; the result reflects the
// stream's state after that write.
bool XMLObject::PrintAttributes(std::ostream& out) const {
  std::string text;
  text.reserve(2048);
  for (const auto& b : attributes_) {
    if (!b.present) continue;
    text += ' ';
    text += b.Name();
    text += "=\"";
    detail::AppendValue(text, b);
    text += '"';
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

bool XMLObject::PrintChildElements(std::ostream& out, int indent, bool pretty) const {
  for (const XMLObject* child : children_)
    if (child->WouldPrint() && !child->ToXML(out, indent, pretty)) return false;
  return true;
}

bool XMLObject::ToXML(std::ostream& out, int indent, bool pretty) const {
  BeforePrint();
  // Two spaces per level, with a negative indent treated as 0. For example, indent 3 gives six
  // spaces.
  const std::string pad = pretty ? std::string(2 * static_cast<size_t>(indent < 0 ? 0 : indent), ' ') : "";
  const std::string name = GetElementName().utf8_string();
  out << pad << '<' << name;
  if (!PrintAttributes(out)) return false;
  // With nothing inside, the element is written self-closed, as in <name a="1"/>.
  if (!HasChildElements()) {
    out << "/>" << (pretty ? "\n" : "");
    return static_cast<bool>(out);
  }
  out << '>' << (pretty ? "\n" : "");
  if (!PrintChildElements(out, indent + 1, pretty)) return false;
  out << pad << "</" << name << '>' << (pretty ? "\n" : "");
  return static_cast<bool>(out);
}

bool XMLObject::ToXML(wxString& out, int indent, bool pretty) const {
  std::ostringstream text;
  if (!ToXML(text, indent, pretty)) return false;
  const std::string utf8 = text.str();
  // out is left untouched when printing fails.
  out = wxString::FromUTF8(utf8.data(), utf8.size());
  return true;
}

wxString XMLObject::toString(bool pretty) const {
  wxString text;
  return ToXML(text, 0, pretty) ? text : wxString();
}

std::string XMLObject::ToUtf8(bool pretty) const {
  std::string text;
  detail::StringOutput out(text);
  if (!ToXML(out.stream(), 0, pretty)) return std::string();
  return text;
}

// Values and flags are copied per binding in binding order. Children are saved recursively into
// snapshot slots at the same positions.
void XMLObject::SaveState(detail::ObjectSnapshot& state) {
  state.attributes.clear();
  for (const auto& b : attributes_) {
    detail::ObjectSnapshot::Attribute saved{false, b.present, b.parsed};
    std::visit([&](auto* member) { saved.value = *member; }, b.member);
    state.attributes.push_back(std::move(saved));
  }
  state.children.resize(children_.size());
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->SaveState(state.children[i]);
}

void XMLObject::RestoreState(detail::ObjectSnapshot& state) {
  for (size_t i = 0; i < attributes_.size() && i < state.attributes.size(); ++i) {
    AttributeBinding& b = attributes_[i];
    auto& saved = state.attributes[i];
    // The saved value is moved out of the snapshot, so a snapshot can be restored only once.
    // std::get throws if the saved alternative at that index has a different type.
    std::visit(
        [&](auto* member) { *member = std::move(std::get<std::remove_pointer_t<decltype(member)>>(saved.value)); },
        b.member);
    b.present = saved.present;
    b.parsed = saved.parsed;
  }
  for (size_t i = 0; i < children_.size() && i < state.children.size(); ++i)
    children_[i]->RestoreState(state.children[i]);
}

bool XMLObject::CopyChildrenFrom(const XMLObject& other) {
  if (children_.size() != other.children_.size()) return false;
  for (size_t i = 0; i < children_.size(); ++i)
    if (!children_[i]->CopyFrom(*other.children_[i])) return false;
  return true;
}

bool XMLObject::CopyFrom(const XMLObject& other) {
  if (this == &other) return true;
  // Requires the same dynamic type and the same number of bindings; copying from itself does
  // nothing and succeeds.
  if (typeid(*this) != typeid(other) || attributes_.size() != other.attributes_.size())
    return false;
  for (size_t i = 0; i < attributes_.size(); ++i) {
    AttributeBinding& to = attributes_[i];
    const AttributeBinding& from = other.attributes_[i];
    // Each source member is read through the binding at the same index. If children fail
    // afterwards, the copied attributes stay.
    std::visit(
        [&](auto* dst) {
          using T = std::remove_pointer_t<decltype(dst)>;
          *dst = *std::get<T*>(from.member);
        },
        to.member);
    to.present = from.present;
    to.parsed = from.parsed;
  }
  return CopyChildrenFrom(other);
}

}  // namespace WoxaCore
