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

static void dump_values(const trie_node* node, size_t depth, char* path) {
  path[depth] = '\0';
  put_indent(depth);
  fputs("values: [", stdout);
  for (int32_t i = 0; i < node->value_count; ++i) printf(i ? " %d" : "%d", node->values[i]);
  printf("] [%s]\n", path);
}

// The path grows with the walk, so keys of any length show in full.
void trie_dump(const trie* t) {
  walk_stack stack{nullptr, 0, 0};
  char* path = nullptr;
  ptrdiff_t path_capacity = 0;
  walk_push(&stack, 0);
  while (stack.depth > 0) {
    size_t depth = static_cast<size_t>(stack.depth - 1);
    walk_frame* top = &stack.frames[depth];
    const trie_node* node = &t->nodes[top->node];
    if (static_cast<ptrdiff_t>(depth) >= path_capacity) {
      ptrdiff_t added = path_capacity > 0 ? path_capacity : 256;
      path = static_cast<char*>(CHECKED_GROW(path, 1, path_capacity, added));
      path_capacity += added;
    }
    if (top->next_child == 0 && node->terminal) dump_values(node, depth, path);
    if (top->next_child == node->child_count) {
      --stack.depth;
      continue;
    }
    uint16_t label = node->child_chars[top->next_child];
    char ch = label >= 0x20 && label <= 0x7F ? static_cast<char>(label) : '?';
    put_indent(depth);
    printf("%c\n", ch);
    path[depth] = ch;
    walk_push(&stack, node->child_nodes[top->next_child++]);
  }
  CHECKED_FREE(path);
  CHECKED_FREE(stack.frames);
  fflush(stdout);
}
