// placeholder
namespace { [[maybe_unused]] int placeholder_encoded_words; }
