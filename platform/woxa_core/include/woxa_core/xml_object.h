// XMLObject: the base of every agent document object.
//
// A derived class owns its members; its constructor binds each attribute
// member (AddAttribute) and each embedded child object (AddChild) in the order
// in which they are printed. The base then parses, prints, copies and resets
// those members through the bindings.
//
// Presence: binding gives an attribute its default and leaves it absent. A
// parse that finds it, a setter, or SetAttributeNull(member, false) makes it
// present; only present attributes are printed, so a printed document parses
// back into an object with the same values and the same presence.
//
// Objects hold pointers into themselves: they cannot be copied or moved; use
// CopyFrom for a deep copy into an object of the same class.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace WoxaCore {

class CSqliteDatabase;  // SQL persistence is not part of this build

enum class AttributeType { Bool, Int32, Int64, String };

// One attribute as seen through EnumAttributes.
struct AttributeInfo {
  wxString name;
  AttributeType type;
  bool present;  // printed by ToXML
  bool parsed;   // found by the last FromXML
  bool isKey;    // record identifier
  wxString text;  // the value as it would be printed
};

// An attribute name known at compile time (WOXA_ATTR passes the member's
// name): a binding keeps a view of the literal instead of a text of its own,
// so binding costs no conversion and no allocation per object.
class AttributeName {
 public:
  template <size_t N>
  explicit consteval AttributeName(const char (&literal)[N]) : text_(literal, N - 1) {}
  std::string_view View() const { return text_; }

 private:
  std::string_view text_;
};

namespace detail {
struct AttributeBinding {
  // The UTF-8 name: a view of a literal, or of ownName for a name given as
  // text (its owner keeps it).
  std::string_view literalName;
  std::string ownName;
  std::variant<bool*, int*, long long*, wxString*> member;
  const void* address = nullptr;  // the member, for lookups by address
  // A text attribute's default is always the empty text.
  std::variant<bool, int, long long, std::monostate> defaultValue;
  bool isKey = false;
  bool present = false;
  bool parsed = false;

  std::string_view Name() const { return literalName.data() ? literalName : std::string_view(ownName); }
  wxString NameText() const { return wxString::FromUTF8(Name().data(), Name().size()); }
};
// What a parse may change in an object; a failed parse puts it back.
struct ObjectSnapshot;
}  // namespace detail

// Parse limits: element nesting (root = 1), bytes of one attribute value
// after entity replacement, elements of one document (unknown ones included)
// and items of one list. Configuration lists travel as one attribute, so the
// attribute limit leaves room for long exclusion lists. The counts lie far
// above any real configuration (a few hundred elements) and bound what a
// hostile document can make us allocate: the element budget is counted while
// libxml2 reads, before its tree grows past it. Attributes of one element:
// the largest document class binds about a hundred; building an element's
// attribute list costs time with the square of their count.
constexpr int kMaxXmlDepth = 64;
constexpr size_t kMaxXmlAttributeBytes = 1u << 20;
constexpr size_t kMaxXmlElements = 50000;
constexpr size_t kMaxXmlAttributes = 1024;
constexpr size_t kMaxXmlListItems = 10000;

class XMLObject {
 public:
  // isCollection: the object is a list of like items (XMLObjectList).
  // printWhenEmpty: as an embedded child, the element is printed even when
  // it has no present attribute and no child element to print.
  XMLObject(bool isCollection, bool printWhenEmpty);
  virtual ~XMLObject();
  XMLObject(const XMLObject&) = delete;
  XMLObject& operator=(const XMLObject&) = delete;

  virtual wxString GetElementName() const = 0;
  virtual bool ElementNameMatches(const wxString& name) const;
  bool IsCollection() const { return collection_; }
  bool PrintWhenEmpty() const { return printWhenEmpty_; }

  // Parses one document whose root element is this object's element. The
  // object starts from its defaults and takes what the document holds.
  // Returns 0 on success; on failure a negative code, the object is left
  // exactly as it was before the call (values, presence, parse marks, list
  // items) and *error (when given) says what was wrong and where.
  // Documents with a document type declaration are refused: no DTD is read
  // and no entity is expanded. Elements nested deeper than kMaxXmlDepth,
  // attribute values longer than kMaxXmlAttributeBytes, documents of more
  // than kMaxXmlElements elements, elements of more than kMaxXmlAttributes
  // attributes and lists of more than kMaxXmlListItems items are refused.
  int FromXML(std::istream& in, wxString* error = nullptr);
  int FromXML(const char* data, size_t length, wxString* error = nullptr);
  int FromXML(const wxString& text, wxString* error = nullptr);

  // Prints the element as UTF-8. indent: starting depth (two spaces per
  // level) when pretty; pretty: one element per line, else no whitespace
  // between elements. A text value holding a character XML cannot carry (a
  // control character other than tab, newline, return; U+FFFE, U+FFFF) is
  // written in its escaped form: each byte of such a character as "\ooo",
  // each backslash as "\\". Returns false when the stream failed; nothing is
  // then guaranteed about what was written.
  virtual bool ToXML(std::ostream& out, int indent = 0, bool pretty = false) const;
  bool ToXML(wxString& out, int indent = 0, bool pretty = false) const;
  // The element as text; empty when ToXML fails.
  wxString toString(bool pretty = false) const;
  // The same text as UTF-8 bytes, printed by ToXML straight into the string
  // (no round trip through wide characters); empty when ToXML fails.
  std::string ToUtf8(bool pretty = false) const;

  // Deep copy from an object of the same class: values, presence and parse
  // marks of every attribute, embedded children and list items. Returns false
  // (and changes nothing) when other is of another class.
  bool CopyFrom(const XMLObject& other);

  // Every attribute to its default and absent, every embedded child likewise,
  // every list emptied.
  virtual void SetToDefaults();

  // Presence of a bound member of this object. Both return false when member
  // is not bound here.
  bool SetAttributeNull(const void* member, bool isNull);
  bool IsAttributeNull(const void* member) const;
  bool AttributeWasParsed(const void* member) const;

  // Sets a bound attribute from its printed form (as the parser does) and
  // marks it present. Returns false when the name is not bound or the text is
  // not a value of the attribute's type; *error then says why.
  virtual bool SetAttribute(const wxString& name, const wxString& text, wxString* error = nullptr);

  void EnumAttributes(const std::function<void(const AttributeInfo&)>& visit) const;
  // Embedded children in print order, then list items in document order.
  virtual void EnumChildObjects(const std::function<void(const XMLObject&)>& visit) const;
  virtual bool HasChildElements() const;
  virtual XMLObject* FindChildElement(const wxString& name) const;
  virtual void DeleteChildren() {}

  // SQL persistence slots. This build keeps documents as XML only: the
  // statements are empty and the operations fail.
  virtual wxString GetSQLInsertStatement() const { return wxString(); }
  virtual wxString GetSQLUpdateStatement() const { return wxString(); }
  virtual wxString GetSQLDeleteStatement() const { return wxString(); }
  virtual wxString GetSQLLoadStatement() const { return wxString(); }
  virtual bool SQLInsert(CSqliteDatabase*) { return false; }
  virtual bool SQLInsert(CSqliteDatabase*, long long /*parentId*/) { return false; }
  virtual bool SQLUpdate(CSqliteDatabase*) { return false; }
  virtual bool SQLUpdate(CSqliteDatabase*, long long) { return false; }
  virtual bool SQLDelete(CSqliteDatabase*) { return false; }
  virtual bool SQLDelete(CSqliteDatabase*, long long) { return false; }
  virtual bool SQLLoad(CSqliteDatabase*) { return false; }
  virtual bool SQLLoad(CSqliteDatabase*, long long) { return false; }

 protected:
  // Binding: the member takes the default now and stays absent. isKey marks
  // record identifiers.
  void AddAttribute(const wxString& name, bool& member, bool defaultValue = false);
  void AddAttribute(const wxString& name, int& member, int defaultValue = 0, bool isKey = false);
  void AddAttribute(const wxString& name, long long& member, long long defaultValue = 0,
                    bool isKey = false);
  void AddAttribute(const wxString& name, wxString& member, bool isKey = false);
  // The same under a name known at compile time (what WOXA_ATTR binds).
  void AddAttribute(AttributeName name, bool& member, bool defaultValue = false);
  void AddAttribute(AttributeName name, int& member, int defaultValue = 0, bool isKey = false);
  void AddAttribute(AttributeName name, long long& member, long long defaultValue = 0, bool isKey = false);
  void AddAttribute(AttributeName name, wxString& member, bool isKey = false);
  // Room for n more bindings: a class with many attributes binds them
  // without the list growing step by step.
  void ReserveAttributes(size_t n) { attributes_.reserve(attributes_.size() + n); }
  // An embedded child, printed after the ones bound before it. Not owned.
  void AddChild(XMLObject& child);

  // Parse hooks. Each returns true to go on; false fails the parse with
  // *error (set it). The defaults skip unknown attributes and elements so
  // newer documents still load.
  virtual bool OnUnhandledAttribute(const wxString& name, const wxString& value, wxString* error);
  virtual bool OnUnhandledChildElement(const wxString& name, wxString* error);
  virtual bool EndAttributes(wxString* error);
  virtual bool EndElement(wxString* error);
  // Called before the element is printed.
  virtual void BeforePrint() const {}

  virtual bool PrintAttributes(std::ostream& out) const;
  virtual bool PrintChildElements(std::ostream& out, int indent, bool pretty) const;
  // A parsed child element; lists create their items here.
  virtual XMLObject* ChildForElement(const wxString& name);
  // Whether an embedded child would print anything.
  bool WouldPrint() const;

  const std::vector<XMLObject*>& EmbeddedChildren() const { return children_; }
  virtual bool CopyChildrenFrom(const XMLObject& other);
  // SaveState takes what a parse may change into state (list items are
  // moved there); RestoreState puts it back after a failed parse.
  virtual void SaveState(detail::ObjectSnapshot& state);
  virtual void RestoreState(detail::ObjectSnapshot& state);

 private:
  friend class XmlReader;
  detail::AttributeBinding* FindBinding(const void* member) const;
  detail::AttributeBinding* FindBinding(const wxString& name) const;
  detail::AttributeBinding* FindBinding(std::string_view name) const;
  template <typename T, typename D>
  void Bind(std::string_view literal, const wxString* text, T& member, D defaultValue, bool isKey);

  bool collection_;
  bool printWhenEmpty_;
  std::vector<detail::AttributeBinding> attributes_;
  // Where SetAttributeNull looks first: setters mostly follow binding order.
  size_t nextBinding_ = 0;
  std::vector<XMLObject*> children_;
};

}  // namespace WoxaCore

// The element name of a class with a fixed name: a static ElementName() and
// the overridden GetElementName().
#define WOXA_XML_ELEMENT(literal)                                         \
  static const wxChar* ElementName() { return wxT(literal); }             \
  wxString GetElementName() const override { return ElementName(); }

// Binds a member under its own name as the attribute name:
// WOXA_ATTR(member) or WOXA_ATTR(member, default[, isKey]).
#define WOXA_ATTR(member, ...) \
  AddAttribute(::WoxaCore::AttributeName(#member), member __VA_OPT__(, ) __VA_ARGS__)
