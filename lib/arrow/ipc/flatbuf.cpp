/*
 * Writes and reads messages in the FlatBuffers format. The builder collects objects in a list
 * where a Ref is an index, and finish walks from the root, gives each object its place and patches
 * the offsets that point to it. On the reading side, Table and Vector are views over the caller's
 * bytes, which must outlive them. Table::at checks a table's header and vtable once, and the
 * getters build on that, checking the field or offset they follow before loading it. Malformed
 * input comes back as an error, and an absent field as a default or an empty optional.
 */
#include "arrow/ipc/flatbuf.h"

#include <algorithm>

namespace quorlix::arrow::ipc::fb {

namespace {

// Rounds up to a multiple of a, which must not be 0: 13 with 8 gives 16.
size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Only grows the buffer and fills with zeros, which is where alignment gaps and string terminators
// get their value.
void pad_to(std::vector<uint8_t>& out, size_t pos) {
  if (out.size() < pos) out.resize(pos, 0);
}

template <class T>
void put(std::vector<uint8_t>& out, size_t pos, T v) {
  // The caller must have grown the buffer with pad_to first. memcpy is used because pos need not
  // be aligned for T in memory.
  std::memcpy(out.data() + pos, &v, sizeof(T));
}

template <class T>
T load(std::span<const uint8_t> buf, size_t pos) {
  T v;
  // No bounds check here: callers must have shown that pos + sizeof(T) lies within the buffer.
  std::memcpy(&v, buf.data() + pos, sizeof(T));
  return v;
}

std::unexpected<std::string> invalid(const char* what) {
  return Err(std::string("Ipc error: invalid flatbuffer: ") + what);
}

}  // namespace

// ---- Builder -----------------------------------------------------------------

void Builder::TableBuilder::add_scalar(int id, const void* v, int size) {
  // A ref of -1 marks a value stored inline, which is how finish tells it from an offset. The size
  // also serves as the field's alignment there.
  Slot s{id, size, {}, -1};
  std::memcpy(s.bytes, v, size_t(size));
  slots_.push_back(s);
}

void Builder::TableBuilder::add_ref(int id, Ref r) {
  // An invalid Ref leaves the field out, so a reader sees it as absent.
  if (!r.valid()) return;
  slots_.push_back(Slot{id, 4, {}, r.index});
}

Ref Builder::add_table(TableBuilder t) {
  Object o{Kind::Table, std::move(t.slots_), {}, {}, 0, 1};
  objects_.push_back(std::move(o));
  return Ref{int32_t(objects_.size() - 1)};
}

Ref Builder::add_string(std::string_view s) {
  Object o{Kind::String, {}, std::string(s), {}, s.size(), 1};
  objects_.push_back(std::move(o));
  return Ref{int32_t(objects_.size() - 1)};
}

Ref Builder::add_table_vector(const std::vector<Ref>& tables) {
  Object o{Kind::TableVector, {}, {}, {}, tables.size(), 4};
  for (Ref r : tables) o.refs.push_back(r.index);
  objects_.push_back(std::move(o));
  return Ref{int32_t(objects_.size() - 1)};
}

Ref Builder::add_struct_vector(const void* bytes, size_t count, size_t element_size,
                               size_t alignment) {
  // At least 4, because the length before the elements is a 32-bit value that needs its own
  // alignment.
  Object o{Kind::StructVector, {}, {}, {}, count, std::max<size_t>(alignment, 4)};
  if (count) o.bytes.assign(static_cast<const char*>(bytes), count * element_size);
  objects_.push_back(std::move(o));
  return Ref{int32_t(objects_.size() - 1)};
}

std::vector<uint8_t> Builder::finish(Ref root) const {
  // The first 4 bytes are kept for the offset to the root, the first slot to be patched.
  std::vector<uint8_t> out(4, 0);
  // (position of a uoffset to patch, object it refers to); children are
  // always placed after the referring slot, so offsets point forward.
  std::vector<std::pair<size_t, int32_t>> pending{{0, root.index}};
  // An explicit stack replaces recursion. Positions are not remembered, so an object referred to
  // from two places is written twice.
  while (!pending.empty()) {
    auto [fixup, index] = pending.back();
    pending.pop_back();
    const Object& o = objects_[size_t(index)];
    size_t pos = 0;
    std::vector<std::pair<size_t, int32_t>> children;
    switch (o.kind) {
      case Kind::Table: {
        std::vector<TableBuilder::Slot> slots = o.slots;
        // Largest fields first keeps the padding small. Fields of sizes 1, 8 and 4 are placed as
        // 8, 4, 1 at offsets 8, 16 and 20, for a table of 21 bytes.
        std::stable_sort(slots.begin(), slots.end(),
                         [](const auto& a, const auto& b) { return a.size > b.size; });
        int max_id = -1;
        size_t table_align = 4;
        for (const auto& s : slots) {
          max_id = std::max(max_id, s.id);
          table_align = std::max(table_align, size_t(s.size));
        }
        // An entry left at 0 means the field is absent. No real field can have offset 0, since the
        // table starts with its 4-byte link to the vtable.
        std::vector<uint16_t> field_offsets(size_t(max_id + 1), 0);
        std::vector<size_t> slot_offsets;
        size_t cur = 4;  // soffset to the vtable comes first
        for (const auto& s : slots) {
          cur = align_up(cur, size_t(s.size));
          slot_offsets.push_back(cur);
          field_offsets[size_t(s.id)] = uint16_t(cur);
          cur += size_t(s.size);
        }
        const size_t table_size = cur;
        const size_t vtable_size = 4 + 2 * field_offsets.size();
        // The vtable goes just before its table. With 4 bytes written, three fields and alignment
        // 8, the vtable takes bytes 4 to 13 and the table starts at 16. Aligning the table's start
        // is what aligns its fields, whose offsets are relative to it.
        const size_t vt_pos = align_up(out.size(), 2);
        pos = align_up(vt_pos + vtable_size, table_align);
        pad_to(out, pos + table_size);
        put<uint16_t>(out, vt_pos, uint16_t(vtable_size));
        put<uint16_t>(out, vt_pos + 2, uint16_t(table_size));
        for (size_t i = 0; i < field_offsets.size(); ++i)
          put<uint16_t>(out, vt_pos + 4 + 2 * i, field_offsets[i]);
        // Stored as table minus vtable, 12 in that case; Table::at subtracts it to get back to 4.
        put<int32_t>(out, pos, int32_t(pos - vt_pos));
        for (size_t i = 0; i < slots.size(); ++i) {
          if (slots[i].ref >= 0) {
            // The slot stays zero until the child has been placed and its offset is patched in.
            children.push_back({pos + slot_offsets[i], slots[i].ref});
          } else {
            std::memcpy(out.data() + pos + slot_offsets[i], slots[i].bytes, size_t(slots[i].size));
          }
        }
        break;
      }
      case Kind::String: {
        pos = align_up(out.size(), 4);
        // The extra byte is the terminating zero, which the stored length does not count.
        pad_to(out, pos + 4 + o.bytes.size() + 1);
        put<uint32_t>(out, pos, uint32_t(o.bytes.size()));
        if (!o.bytes.empty()) std::memcpy(out.data() + pos + 4, o.bytes.data(), o.bytes.size());
        break;
      }
      case Kind::TableVector: {
        pos = align_up(out.size(), 4);
        pad_to(out, pos + 4 + 4 * o.refs.size());
        put<uint32_t>(out, pos, uint32_t(o.refs.size()));
        for (size_t i = 0; i < o.refs.size(); ++i) children.push_back({pos + 4 + 4 * i, o.refs[i]});
        break;
      }
      // With 22 bytes written and alignment 8, the length goes at 28 and the elements start at 32.
      case Kind::StructVector: {
        // The elements (after the 4-byte length) must sit on their alignment.
        pos = align_up(out.size() + 4, o.alignment) - 4;
        pad_to(out, pos + 4 + o.bytes.size());
        put<uint32_t>(out, pos, uint32_t(o.count));
        if (!o.bytes.empty()) std::memcpy(out.data() + pos + 4, o.bytes.data(), o.bytes.size());
        break;
      }
    }
    // Offsets are relative to the slot that holds them, not to the start of the buffer.
    put<uint32_t>(out, fixup, uint32_t(pos - fixup));
    // Reverse so the first child is laid out first (not required, but keeps
    // the layout in reading order).
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
  pad_to(out, align_up(out.size(), 8));
  return out;
}

// ---- Decoding ----------------------------------------------------------------

Result<Table> Table::root(std::span<const uint8_t> buf) {
  if (buf.size() < 4) return invalid("buffer too small");
  return at(buf, load<uint32_t>(buf, 0));
}

Result<Table> Table::at(std::span<const uint8_t> buf, size_t pos) {
  // Subtracting after the first test avoids pos + 4, which could wrap for a huge pos.
  if (pos > buf.size() || buf.size() - pos < 4) return invalid("table offset out of range");
  // The link is signed, so the vtable may lie on either side of the table; 64-bit arithmetic keeps
  // a negative result visible for the next test.
  const int64_t vt = int64_t(pos) - int64_t(load<int32_t>(buf, pos));
  if (vt < 0 || uint64_t(vt) + 4 > buf.size()) return invalid("vtable offset out of range");
  Table t;
  t.buf_ = buf;
  t.pos_ = pos;
  t.vtable_pos_ = size_t(vt);
  t.vtable_size_ = load<uint16_t>(buf, t.vtable_pos_);
  t.table_size_ = load<uint16_t>(buf, t.vtable_pos_ + 2);
  // The two 16-bit sizes at the front take 4 bytes and each entry takes 2, so a smaller or odd
  // size cannot be valid.
  if (t.vtable_size_ < 4 || (t.vtable_size_ & 1) || t.vtable_pos_ + t.vtable_size_ > buf.size())
    return invalid("bad vtable size");
  if (t.table_size_ < 4 || pos + t.table_size_ > buf.size()) return invalid("bad table size");
  return t;
}

size_t Table::field_pos(int id) const {
  const size_t entry = 4 + 2 * size_t(id);
  // A vtable may be shorter than the id asked for, which counts as absent: id 2 needs bytes 8 and
  // 9, so a vtable of 8 bytes gives 0.
  if (id < 0 || entry + 2 > vtable_size_) return 0;
  const uint16_t off = load<uint16_t>(buf_, vtable_pos_ + entry);
  return off == 0 ? 0 : pos_ + off;
}

Result<size_t> Table::scalar_pos(int id, size_t size) const {
  const size_t p = field_pos(id);
  if (p == 0) return size_t{0};
  // Table::at has shown that the whole table lies in the buffer, so staying within table_size_
  // makes the load that follows stay in range.
  if (p - pos_ + size > table_size_) return invalid("field outside its table");
  return p;
}

// As in the other scalar getters, the default stands in only for an absent field; a stored zero is
// returned as it is.
Result<bool> Table::get_bool(int id, bool def) const {
  QX_ASSIGN_OR_RETURN(size_t p, scalar_pos(id, 1));
  return p ? buf_[p] != 0 : def;
}
Result<uint8_t> Table::get_u8(int id, uint8_t def) const {
  QX_ASSIGN_OR_RETURN(size_t p, scalar_pos(id, 1));
  return p ? buf_[p] : def;
}
Result<int16_t> Table::get_i16(int id, int16_t def) const {
  QX_ASSIGN_OR_RETURN(size_t p, scalar_pos(id, 2));
  return p ? load<int16_t>(buf_, p) : def;
}
Result<int32_t> Table::get_i32(int id, int32_t def) const {
  QX_ASSIGN_OR_RETURN(size_t p, scalar_pos(id, 4));
  return p ? load<int32_t>(buf_, p) : def;
}
Result<int64_t> Table::get_i64(int id, int64_t def) const {
  QX_ASSIGN_OR_RETURN(size_t p, scalar_pos(id, 8));
  return p ? load<int64_t>(buf_, p) : def;
}

Result<size_t> Table::deref(int id) const {
  QX_ASSIGN_OR_RETURN(size_t p, scalar_pos(id, 4));
  if (p == 0) return size_t{0};
  // The offset is unsigned and counts from its own slot, so it can only lead forward. The sum is
  // 64-bit and cannot wrap.
  const uint64_t target = uint64_t(p) + load<uint32_t>(buf_, p);
  if (target + 4 > buf_.size()) return invalid("offset out of range");
  return size_t(target);
}

Result<std::optional<Table>> Table::get_table(int id) const {
  QX_ASSIGN_OR_RETURN(size_t target, deref(id));
  if (target == 0) return std::optional<Table>();
  QX_ASSIGN_OR_RETURN(Table t, at(buf_, target));
  return std::optional<Table>(t);
}

Result<std::optional<Vector>> Table::get_vector(int id, size_t element_size) const {
  QX_ASSIGN_OR_RETURN(size_t target, deref(id));
  if (target == 0) return std::optional<Vector>();
  const uint32_t n = load<uint32_t>(buf_, target);
  // deref has ensured that 4 bytes follow target, so the subtraction cannot go below zero. The
  // product is taken in 64 bits so that a large count is not cut short.
  if (uint64_t(n) * element_size > buf_.size() - target - 4) return invalid("vector length out of range");
  Vector v;
  v.buf_ = buf_;
  v.data_pos_ = target + 4;
  v.size_ = n;
  v.element_size_ = element_size;
  return std::optional<Vector>(v);
}

Result<std::optional<std::string_view>> Table::get_string(int id) const {
  QX_ASSIGN_OR_RETURN(auto v, get_vector(id, 1));
  if (!v) return std::optional<std::string_view>();
  // The view points into the buffer and is not a copy. An empty string gives an empty view, unlike
  // an absent field.
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(v->element(0)), v->size()));
}

Result<Table> Vector::table(uint32_t i) const {
  // Only a vector fetched with element size 4 can hold table offsets. The last range checks on the
  // target are left to Table::at.
  if (i >= size_ || element_size_ != 4) return invalid("vector index out of range");
  const size_t p = data_pos_ + 4 * size_t(i);
  const uint64_t target = uint64_t(p) + load<uint32_t>(buf_, p);
  if (target > buf_.size()) return invalid("offset out of range");
  return Table::at(buf_, size_t(target));
}

}  // namespace quorlix::arrow::ipc::fb
