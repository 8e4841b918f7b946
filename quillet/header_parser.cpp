// placeholder
namespace { [[maybe_unused]] int placeholder_header_parser; }
