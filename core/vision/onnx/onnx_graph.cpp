/*
 * Walks the protobuf bytes of a model and gives back what its graph declares about inputs and
 * outputs. The entry function finds the graph, then hands each nested message to a helper that
 * opens its own Reader on that slice, so a length cannot reach past the message around it. Slices
 * are views into the caller's buffer; only names and sizes are copied out. Errors climb back as
 * results, and the entry function puts the context in front of their text.
 */
#include "core/vision/onnx/onnx_graph.hpp"

#include <set>
#include <string_view>

namespace corvane::vision {
namespace {

// Limits that no real detection model comes near; past them the model is refused.
constexpr std::size_t kMaxValues = 4096;  // inputs or outputs
constexpr std::size_t kMaxDims = 64;
constexpr std::size_t kMaxNameBytes = 4096;

// Callers must test `wire` along with `number`: a known number with another wire type leaves the
// member they want at its default. `bytes` is a view and holds good only while the model buffer
// lives.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t varint = 0;             // wire type 0
  std::span<const std::uint8_t> bytes;  // wire type 2
};

// One protobuf message's fields, one at a time.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // False at the end; an error when the field is malformed.
  Result<bool> next(Field& field) {
    // An empty message is valid and ends at once. The end counts only between fields; running out
    // inside one is an error.
    if (pos_ >= data_.size()) return false;
    auto key = varint();
    if (!key) return std::unexpected(key.error());
    field = Field{};
    // The key packs both parts: 58 gives number 58 >> 3 = 7 and wire type 58 & 7 = 2.
    field.number = static_cast<std::uint32_t>(*key >> 3);
    field.wire = static_cast<std::uint32_t>(*key & 7);
    if (field.number == 0) return fail("field number 0");
    switch (field.wire) {
      case 0: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        field.varint = *v;
        return true;
      }
      case 1: return skip(8);
      case 5: return skip(4);
      case 2: {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        // `pos_` never passes the size, so this subtraction cannot wrap, while `pos_ + *len` could
        // for a huge length.
        if (*len > data_.size() - pos_) return fail("field longer than its message");
        field.bytes = data_.subspan(pos_, static_cast<std::size_t>(*len));
        pos_ += static_cast<std::size_t>(*len);
        return true;
      }
      default: return failf("unsupported wire type {}", field.wire);
    }
  }

 private:
  // Seven bits per byte, lowest group first, the top bit saying that more follow: bytes 0xAC 0x02
  // give 44 + (2 << 7) = 300.
  Result<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return fail("truncated varint");
      const std::uint8_t b = data_[pos_++];
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return fail("varint longer than 10 bytes");
  }

  Result<bool> skip(std::size_t n) {
    if (n > data_.size() - pos_) return fail("truncated fixed-size field");
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// TensorShapeProto: dim (1) = Dimension { dim_value (1), dim_param (2) }.
Result<std::vector<std::optional<std::int64_t>>> read_shape(std::span<const std::uint8_t> data) {
  // An empty list is a scalar. A Dimension without a size still adds an entry, so rank and
  // positions hold: 1, symbolic, 80 gives {1, none, 80}.
  std::vector<std::optional<std::int64_t>> dims;
  Reader shape(data);
  Field f;
  while (true) {
    auto more = shape.next(f);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (f.number != 1 || f.wire != 2) continue;
    if (dims.size() >= kMaxDims) return fail("too many dimensions");
    std::optional<std::int64_t> size;
    Reader dim(f.bytes);
    Field d;
    while (true) {
      auto more_dim = dim.next(d);
      if (!more_dim) return std::unexpected(more_dim.error());
      if (!*more_dim) break;
      if (d.number == 1 && d.wire == 0) size = static_cast<std::int64_t>(d.varint);
      // Size and symbol exclude each other, so the later of the two decides.
      if (d.number == 2) size.reset();
    }
    dims.push_back(size);
  }
  return dims;
}

// ValueInfoProto: name (1), type (2) = TypeProto { tensor_type (1) = { elem_type (1), shape (2) } }.
Result<OnnxValueInfo> read_value_info(std::span<const std::uint8_t> data) {
  OnnxValueInfo info;
  Reader value(data);
  Field f;
  while (true) {
    auto more = value.next(f);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (f.number == 1 && f.wire == 2) {
      if (f.bytes.size() > kMaxNameBytes) return fail("name too long");
      info.name = text_of(f.bytes);
    } else if (f.number == 2 && f.wire == 2) {
      Reader type(f.bytes);
      Field t;
      while (true) {
        auto more_type = type.next(t);
        if (!more_type) return std::unexpected(more_type.error());
        if (!*more_type) break;
        // Sequence, map and other non-tensor types are passed over, leaving elem_type 0 and no
        // shape.
        if (t.number != 1 || t.wire != 2) continue;
        Reader tensor(t.bytes);
        Field e;
        while (true) {
          auto more_tensor = tensor.next(e);
          if (!more_tensor) return std::unexpected(more_tensor.error());
          if (!*more_tensor) break;
          if (e.number == 1 && e.wire == 0) {
            info.elem_type = static_cast<std::int32_t>(e.varint);
          } else if (e.number == 2 && e.wire == 2) {
            auto dims = read_shape(e.bytes);
            if (!dims) return std::unexpected(dims.error());
            info.shape = std::move(*dims);
          }
        }
      }
    }
  }
  return info;
}

// TensorProto: name (8).
Result<std::string> read_initializer_name(std::span<const std::uint8_t> data) {
  // The weights sit in the same message and are skipped by length, so a large tensor costs no
  // copy. A tensor without a name gives an empty string.
  std::string name;
  Reader tensor(data);
  Field f;
  while (true) {
    auto more = tensor.next(f);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (f.number == 8 && f.wire == 2) {
      if (f.bytes.size() > kMaxNameBytes) return fail("name too long");
      name = text_of(f.bytes);
    }
  }
  return name;
}

}  // namespace

Result<OnnxGraphInfo> read_onnx_graph_info(std::span<const std::uint8_t> bytes) {
  std::optional<std::span<const std::uint8_t>> graph;
  Reader model(bytes);
  Field f;
  while (true) {
    auto more = model.next(f);
    if (!more) return failf("not an ONNX model: {}", more.error().text);
    if (!*more) break;
    if (f.number == 7 && f.wire == 2) graph = f.bytes;  // the last one wins, as in protobuf
  }
  if (!graph) return fail("not an ONNX model: no graph");

  // Held apart until the whole graph is read, because an initializer may come after the input of
  // the same name.
  std::vector<OnnxValueInfo> inputs;
  OnnxGraphInfo info;
  std::set<std::string, std::less<>> initializers;
  Reader g(*graph);
  while (true) {
    auto more = g.next(f);
    if (!more) return failf("malformed ONNX graph: {}", more.error().text);
    if (!*more) break;
    if (f.wire != 2) continue;
    if (f.number == 11 || f.number == 12) {
      auto value = read_value_info(f.bytes);
      if (!value) return failf("malformed ONNX graph: {}", value.error().text);
      auto& list = f.number == 11 ? inputs : info.outputs;
      if (list.size() >= kMaxValues) return fail("malformed ONNX graph: too many inputs or outputs");
      list.push_back(std::move(*value));
    } else if (f.number == 5) {
      auto name = read_initializer_name(f.bytes);
      if (!name) return failf("malformed ONNX graph: {}", name.error().text);
      initializers.insert(std::move(*name));
    }
  }
  // Models may list their weights as graph inputs as well. With inputs {image, w} and an
  // initializer w, only image is left for the caller to feed.
  for (auto& input : inputs) {
    if (!initializers.contains(input.name)) info.inputs.push_back(std::move(input));
  }
  return info;
}

}  // namespace corvane::vision
