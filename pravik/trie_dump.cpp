// Console diagnostics: printstats and dump, on the C library's stdout.
#include <algorithm>
#include <cstdio>

#include "pravik/trie.h"
#include "pravik/trie_internal.h"


void trie_printstats(const trie* t) {
  printf("trie has %d nodes; string table len = %d, packed length = %d\n", t->node_count,
         t->char_table_length, t->packed_length);
  fflush(stdout);
}

static void put_indent(size_t depth) {
  static const char spaces[] = "                                                                ";
  size_t left = 2 * depth;
  while (left > 0) {
    size_t run = std::min(left, sizeof spaces - 1);
    fwrite(spaces, 1, run, stdout);
    left -= run;
  }
}

static void dump_values(const trie* t, const trie_node* node, size_t depth, char* path) {
  path[depth] = '\0';
  put_indent(depth);
  fputs("values: [", stdout);
  const int32_t* values = values_of(t, node);
  for (int32_t i = 0; i < node->value_count; ++i) printf(i ? " %d" : "%d", values[i]);
  printf("] [%s]\n", path);
}

static char printable(uint16_t label) { return label >= 0x20 && label <= 0x7F ? static_cast<char>(label) : '?'; }

// The path grows with the walk, so keys of any length show in full.  The
// labels of a compressed edge print as the nodes they stand for, one line
// each; none of those nodes holds values.
void trie_dump(const trie* t) {
  walk_stack stack{nullptr, 0, 0};
  char* path = nullptr;
  size_t path_capacity = 0;
  walk_push(&stack, 0, 0);
  while (stack.depth > 0) {
    walk_frame* top = &stack.frames[stack.depth - 1];
    const trie_node* node = &t->nodes[top->node];
    size_t depth = top->depth;
    if (top->next_child == 0) {
      size_t start = depth - (node->edge_length ? node->edge_length - 1 : 0);
      size_t needed = depth + 1;
      if (needed > path_capacity) {
        size_t grown = path_capacity ? path_capacity : 256;
        while (grown < needed) grown *= 2;
        path = static_cast<char*>(CHECKED_GROW(path, 1, path_capacity, grown - path_capacity));
        path_capacity = grown;
      }
      const uint16_t* rest = edge_rest(t, node);
      for (uint32_t j = 1; j < node->edge_length; ++j) {
        char ch = printable(rest[j - 1]);
        put_indent(start + j - 1);
        printf("%c\n", ch);
        path[start + j - 1] = ch;
      }
      if (node->terminal) dump_values(t, node, depth, path);
    }
    if (top->next_child == node->child_count) {
      --stack.depth;
      continue;
    }
    uint32_t child = node->children + static_cast<uint32_t>(top->next_child++);
    char ch = printable(t->nodes[child].label);
    put_indent(depth);
    printf("%c\n", ch);
    path[depth] = ch;
    walk_push(&stack, child, depth + t->nodes[child].edge_length);
  }
  CHECKED_FREE(path);
  CHECKED_FREE(stack.frames);
  fflush(stdout);
}
