// Reads the element-tree tables under trees/ and builds documents from them:
// the print of a default-constructed tree, and a full document in which every
// attribute of every element is set (each list holding two items).
//
// Table lines: an element name (a trailing * marks a list item, a trailing ?
// a child left out of the print while it is empty); "@name type [source]"
// for each attribute, where the optional source word says where a filled
// tree takes the value from (read by the tests that use it).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace am_test {

struct TreeNode {
  std::string element;
  bool listItem = false;
  bool omittedWhenEmpty = false;
  std::vector<std::pair<std::string, char>> attributes;
  std::vector<std::string> sources;  // one per attribute, "" when none
  std::vector<TreeNode> children;
};

inline TreeNode LoadTree(const std::string& name) {
  std::ifstream in(std::string(AM_TREES_DIR) + "/" + name + ".tree");
  EXPECT_TRUE(in.good()) << name;
  TreeNode root;
  std::vector<std::pair<size_t, TreeNode*>> stack;  // indent, node
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t indent = line.find_first_not_of(' ');
    std::string text = line.substr(indent);
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    if (text[0] == '@') {
      const size_t space = text.find(' ');
      TreeNode& owner = *stack.back().second;
      owner.attributes.emplace_back(text.substr(1, space - 1), text[space + 1]);
      const size_t source = text.find_first_not_of(' ', space + 2);
      owner.sources.push_back(source == std::string::npos ? "" : text.substr(source));
      continue;
    }
    TreeNode* node = &root;
    if (!stack.empty()) {
      stack.back().second->children.emplace_back();
      node = &stack.back().second->children.back();
    }
    if (text.back() == '*') {
      node->listItem = true;
      text.pop_back();
    } else if (text.back() == '?') {
      node->omittedWhenEmpty = true;
      text.pop_back();
    }
    node->element = text;
    stack.emplace_back(indent, node);
  }
  return root;
}

inline std::string ValueFor(char type, int n) {
  switch (type) {
    case 'b': return n % 2 ? "true" : "false";
    case 'i': return std::to_string(n % 3 ? n : -n);
    case 'l': return std::to_string(4294967296LL * n + n);
    case 'm': {
      std::string mask;
      for (int h = 0; h < 168; ++h) mask += (h + n) % 3 ? '1' : '0';
      return mask;
    }
    default: return "s" + std::to_string(n) + " &amp; &lt;x&gt; &quot;q&quot; \xc3\xa9";
  }
}

inline void AppendFull(const TreeNode& node, int& counter, std::string& out) {
  out += "<" + node.element;
  for (const auto& [name, type] : node.attributes)
    out += " " + name + "=\"" + ValueFor(type, ++counter) + "\"";
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  for (const TreeNode& child : node.children)
    for (int copies = child.listItem ? 2 : 1; copies > 0; --copies) AppendFull(child, counter, out);
  out += "</" + node.element + ">";
}

inline std::string FullDocument(const TreeNode& root) {
  int counter = 0;
  std::string out;
  AppendFull(root, counter, out);
  return out;
}

inline std::string DefaultPrint(const TreeNode& node) {
  std::string inner;
  for (const TreeNode& child : node.children)
    if (!child.listItem && !child.omittedWhenEmpty) inner += DefaultPrint(child);
  return inner.empty() ? "<" + node.element + "/>" : "<" + node.element + ">" + inner + "</" + node.element + ">";
}

}  // namespace am_test
