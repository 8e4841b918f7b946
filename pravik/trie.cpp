// placeholder
namespace { [[maybe_unused]] int placeholder_trie; }
