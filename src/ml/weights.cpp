#include "ml/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/json.h"

namespace bexlo::ml {

std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::F64:
    case DType::I64:
      return 8;
    case DType::F32:
    case DType::I32:
      return 4;
    case DType::F16:
    case DType::BF16:
    case DType::I16:
      return 2;
    case DType::I8:
    case DType::U8:
    case DType::Bool:
      return 1;
  }
  return 1;
}

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::F64:
      return "F64";
    case DType::F32:
      return "F32";
    case DType::F16:
      return "F16";
    case DType::BF16:
      return "BF16";
    case DType::I64:
      return "I64";
    case DType::I32:
      return "I32";
    case DType::I16:
      return "I16";
    case DType::I8:
      return "I8";
    case DType::U8:
      return "U8";
    case DType::Bool:
      return "BOOL";
  }
  return "?";
}

namespace {

std::optional<DType> dtype_from_name(std::string_view name) {
  for (DType d : {DType::F64, DType::F32, DType::F16, DType::BF16, DType::I64, DType::I32, DType::I16, DType::I8,
                  DType::U8, DType::Bool}) {
    if (dtype_name(d) == name) return d;
  }
  return std::nullopt;
}

// PyTorch's storage class names (torch.FloatStorage...).
std::optional<DType> dtype_from_storage(std::string_view name) {
  static const std::pair<std::string_view, DType> table[] = {
      {"DoubleStorage", DType::F64},    {"FloatStorage", DType::F32}, {"HalfStorage", DType::F16},
      {"BFloat16Storage", DType::BF16}, {"LongStorage", DType::I64},  {"IntStorage", DType::I32},
      {"ShortStorage", DType::I16},     {"CharStorage", DType::I8},   {"ByteStorage", DType::U8},
      {"BoolStorage", DType::Bool}};
  for (const auto& [n, d] : table) {
    if (n == name) return d;
  }
  return std::nullopt;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits = 0;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000 | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

template <typename T>
T load_le(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;  // the machines we run on are little-endian, as the files are
}

}  // namespace

std::int64_t Tensor::numel() const {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

std::vector<float> Tensor::to_float() const {
  const auto n = static_cast<std::size_t>(numel());
  std::vector<float> out(n);
  const std::byte* p = bytes.data();
  const std::size_t size = dtype_size(dtype);
  for (std::size_t i = 0; i < n; ++i, p += size) {
    switch (dtype) {
      case DType::F64:
        out[i] = static_cast<float>(load_le<double>(p));
        break;
      case DType::F32:
        out[i] = load_le<float>(p);
        break;
      case DType::F16:
        out[i] = half_to_float(load_le<std::uint16_t>(p));
        break;
      case DType::BF16:
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load_le<std::uint16_t>(p)) << 16);
        break;
      case DType::I64:
        out[i] = static_cast<float>(load_le<std::int64_t>(p));
        break;
      case DType::I32:
        out[i] = static_cast<float>(load_le<std::int32_t>(p));
        break;
      case DType::I16:
        out[i] = static_cast<float>(load_le<std::int16_t>(p));
        break;
      case DType::I8:
        out[i] = static_cast<float>(load_le<std::int8_t>(p));
        break;
      case DType::U8:
      case DType::Bool:
        out[i] = static_cast<float>(load_le<std::uint8_t>(p));
        break;
    }
  }
  return out;
}

std::vector<std::int64_t> Tensor::to_int64() const {
  const auto n = static_cast<std::size_t>(numel());
  std::vector<std::int64_t> out(n);
  const std::byte* p = bytes.data();
  const std::size_t size = dtype_size(dtype);
  for (std::size_t i = 0; i < n; ++i, p += size) {
    switch (dtype) {
      case DType::I64:
        out[i] = load_le<std::int64_t>(p);
        break;
      case DType::I32:
        out[i] = load_le<std::int32_t>(p);
        break;
      case DType::I16:
        out[i] = load_le<std::int16_t>(p);
        break;
      case DType::I8:
        out[i] = load_le<std::int8_t>(p);
        break;
      case DType::U8:
      case DType::Bool:
        out[i] = load_le<std::uint8_t>(p);
        break;
      default:
        throw WeightsError("tensor " + name + " is " + std::string(dtype_name(dtype)) + ", not an integer tensor");
    }
  }
  return out;
}

// The mapped file and any buffers made for tensors that were not stored
// contiguously.
struct Weights::Storage {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  std::vector<std::unique_ptr<std::byte[]>> owned;

  ~Storage() {
    if (data != nullptr) munmap(const_cast<std::byte*>(data), size);
  }
};

Weights::Weights(Weights&&) noexcept = default;
Weights& Weights::operator=(Weights&&) noexcept = default;
Weights::~Weights() = default;

const Tensor* Weights::find(std::string_view name) const {
  for (const Tensor& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const Tensor& Weights::at(std::string_view name) const {
  if (const Tensor* t = find(name)) return *t;
  throw WeightsError(file_.string() + ": no tensor named " + std::string(name));
}

namespace {

// ---- pickle: the subset torch.save writes (protocols 2 to 5) ----

struct Obj;
using Val = std::shared_ptr<Obj>;

struct StorageRef {
  DType dtype = DType::F32;
  std::string key;
  std::int64_t numel = 0;
  std::int64_t view_offset = 0;  // elements into the root storage (older format's views)
};

struct TensorRef {
  StorageRef storage;
  std::int64_t offset = 0;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
};

struct Obj {
  enum Kind { None, Bool, Int, Float, Str, Bytes, List, Tuple, Dict, Global, Storage, Tensor, Mark, Other } kind = None;
  std::int64_t i = 0;
  double f = 0;
  std::string s;     // Str, Bytes, Global's module
  std::string name;  // Global's name
  std::vector<Val> items;
  std::vector<std::pair<Val, Val>> entries;
  StorageRef storage;
  TensorRef tensor;
};

Val make(Obj::Kind kind) {
  auto v = std::make_shared<Obj>();
  v->kind = kind;
  return v;
}

class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Unpickler {
 public:
  Unpickler(const std::byte* data, std::size_t size) : p_(data), end_(data + size) {}

  // Runs to STOP; the position afterwards is where the next pickle starts.
  Val run() {
    stack_.clear();
    marks_.clear();
    memo_.clear();
    for (;;) {
      const auto op = static_cast<unsigned char>(byte());
      switch (op) {
        case 0x80:  // PROTO
          byte();
          break;
        case 0x95:  // FRAME
          take(8);
          break;
        case '}':
          push(make(Obj::Dict));
          break;
        case ']':
          push(make(Obj::List));
          break;
        case ')':
          push(make(Obj::Tuple));
          break;
        case 0x8f:  // EMPTY_SET
          push(make(Obj::List));
          break;
        case '(':
          marks_.push_back(stack_.size());
          break;
        case 't':
        case 'l': {
          auto v = make(op == 't' ? Obj::Tuple : Obj::List);
          v->items = pop_mark();
          push(v);
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {
          const std::size_t n = op - 0x84;
          auto v = make(Obj::Tuple);
          if (stack_.size() < n) throw PickleError("stack underflow");
          v->items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          push(v);
          break;
        }
        case 'd': {
          auto items = pop_mark();
          auto v = make(Obj::Dict);
          set_items(*v, items);
          push(v);
          break;
        }
        case 'a': {
          Val item = pop();
          top()->items.push_back(item);
          break;
        }
        case 'e':
        case 0x90: {  // APPENDS, ADDITEMS
          auto items = pop_mark();
          Val list = top();
          list->items.insert(list->items.end(), items.begin(), items.end());
          break;
        }
        case 's': {
          Val value = pop();
          Val key = pop();
          top()->entries.emplace_back(key, value);
          break;
        }
        case 'u': {
          auto items = pop_mark();
          set_items(*top(), items);
          break;
        }
        case 'J':
          push_int(load_le<std::int32_t>(take(4)));
          break;
        case 'K':
          push_int(static_cast<unsigned char>(byte()));
          break;
        case 'M':
          push_int(load_le<std::uint16_t>(take(2)));
          break;
        case 0x8a:
          push_long(static_cast<unsigned char>(byte()));
          break;
        case 0x8b:
          push_long(length(load_le<std::uint32_t>(take(4))));
          break;
        case 'G': {
          std::uint64_t bits = 0;
          const std::byte* b = take(8);
          for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<std::uint8_t>(b[k]);
          auto v = make(Obj::Float);
          v->f = std::bit_cast<double>(bits);
          push(v);
          break;
        }
        case 'X':
          push_text(Obj::Str, length(load_le<std::uint32_t>(take(4))));
          break;
        case 0x8c:
          push_text(Obj::Str, static_cast<unsigned char>(byte()));
          break;
        case 0x8d:
          push_text(Obj::Str, length(load_le<std::uint64_t>(take(8))));
          break;
        case 'U':
          push_text(Obj::Bytes, static_cast<unsigned char>(byte()));
          break;
        case 'T':
        case 'B':
          push_text(Obj::Bytes, length(load_le<std::uint32_t>(take(4))));
          break;
        case 'C':
          push_text(Obj::Bytes, static_cast<unsigned char>(byte()));
          break;
        case 0x8e:
          push_text(Obj::Bytes, length(load_le<std::uint64_t>(take(8))));
          break;
        case 'c': {
          auto v = make(Obj::Global);
          v->s = line();
          v->name = line();
          push(v);
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          Val name = pop();
          Val module = pop();
          auto v = make(Obj::Global);
          v->s = module->s;
          v->name = name->s;
          push(v);
          break;
        }
        case 'q':
          memo_[static_cast<unsigned char>(byte())] = top();
          break;
        case 'r':
          memo_[load_le<std::uint32_t>(take(4))] = top();
          break;
        case 0x94:
          memo_[memo_.size()] = top();
          break;
        case 'h':
          push(get(static_cast<unsigned char>(byte())));
          break;
        case 'j':
          push(get(load_le<std::uint32_t>(take(4))));
          break;
        case 'Q':
          push(persistent(pop()));
          break;
        case 'R': {
          Val args = pop();
          Val callable = pop();
          push(reduce(*callable, *args));
          break;
        }
        case 0x81: {  // NEWOBJ
          pop();
          pop();
          push(make(Obj::Other));
          break;
        }
        case 'b':  // BUILD: the state of objects we do not model
          pop();
          break;
        case 'N':
          push(make(Obj::None));
          break;
        case 0x88:
        case 0x89: {
          auto v = make(Obj::Bool);
          v->i = op == 0x88;
          push(v);
          break;
        }
        case '0':
          pop();
          break;
        case '1':
          pop_mark();
          break;
        case '2':
          push(top());
          break;
        case '.':
          return pop();
        default:
          throw PickleError("unsupported pickle operation 0x" + hex(op));
      }
    }
  }

  const std::byte* position() const { return p_; }

 private:
  static std::string hex(unsigned char c) {
    const char* digits = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
  }

  std::byte byte() {
    if (p_ >= end_) throw PickleError("pickle ends early");
    return *p_++;
  }
  const std::byte* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) throw PickleError("pickle ends early");
    const std::byte* at = p_;
    p_ += n;
    return at;
  }
  std::size_t length(std::uint64_t n) const {
    if (n > static_cast<std::size_t>(end_ - p_)) throw PickleError("pickle ends early");
    return static_cast<std::size_t>(n);
  }
  std::string line() {
    std::string out;
    for (char c; (c = static_cast<char>(byte())) != '\n';) out += c;
    return out;
  }
  void push(Val v) { stack_.push_back(std::move(v)); }
  Val pop() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) throw PickleError("stack underflow");
    Val v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  Val top() {
    if (stack_.empty()) throw PickleError("stack underflow");
    return stack_.back();
  }
  std::vector<Val> pop_mark() {
    if (marks_.empty()) throw PickleError("no mark on the stack");
    const std::size_t at = marks_.back();
    marks_.pop_back();
    std::vector<Val> items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
    stack_.resize(at);
    return items;
  }
  Val get(std::size_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) throw PickleError("unknown memo entry");
    return it->second;
  }
  void push_int(std::int64_t i) {
    auto v = make(Obj::Int);
    v->i = i;
    push(v);
  }
  void push_long(std::size_t n) {
    const std::byte* b = take(n);
    if (n > 8) {  // wider than we need (torch's file magic): kept as its bytes
      auto v = make(Obj::Bytes);
      v->s.assign(reinterpret_cast<const char*>(b), n);
      push(v);
      return;
    }
    std::uint64_t u = 0;
    for (std::size_t k = 0; k < n; ++k) u |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[k])) << (8 * k);
    if (n > 0 && n < 8 && (static_cast<std::uint8_t>(b[n - 1]) & 0x80)) u |= ~std::uint64_t{0} << (8 * n);
    push_int(static_cast<std::int64_t>(u));
  }
  void push_text(Obj::Kind kind, std::size_t n) {
    const std::byte* b = take(n);
    auto v = make(kind);
    v->s.assign(reinterpret_cast<const char*>(b), n);
    push(v);
  }
  static void set_items(Obj& dict, const std::vector<Val>& items) {
    if (items.size() % 2 != 0) throw PickleError("odd number of dictionary items");
    for (std::size_t k = 0; k < items.size(); k += 2) dict.entries.emplace_back(items[k], items[k + 1]);
  }

  static std::vector<std::int64_t> ints(const Obj& tuple) {
    std::vector<std::int64_t> out;
    for (const Val& v : tuple.items) {
      if (v->kind != Obj::Int) throw PickleError("tensor size or stride is not a tuple of integers");
      out.push_back(v->i);
    }
    return out;
  }

  // ('storage', torch.FloatStorage, key, location, numel[, view metadata])
  static Val persistent(const Val& pid) {
    if (pid->kind != Obj::Tuple || pid->items.size() < 5 || pid->items[0]->s != "storage")
      throw PickleError("unknown persistent object");
    const Obj& type = *pid->items[1];
    auto dtype = dtype_from_storage(type.name);
    if (type.kind != Obj::Global || !dtype) throw PickleError("unknown storage type " + type.name);
    auto v = make(Obj::Storage);
    v->storage.dtype = *dtype;
    v->storage.key = pid->items[2]->kind == Obj::Int ? std::to_string(pid->items[2]->i) : pid->items[2]->s;
    v->storage.numel = pid->items[4]->i;
    if (pid->items.size() > 5 && pid->items[5]->kind == Obj::Tuple && pid->items[5]->items.size() >= 3) {
      // a view of a root storage: (view key, offset, view size)
      v->storage.view_offset = pid->items[5]->items[1]->i;
      v->storage.numel = pid->items[5]->items[2]->i + v->storage.view_offset;
    }
    return v;
  }

  static Val reduce(const Obj& callable, const Obj& args) {
    if (callable.kind == Obj::Global) {
      const std::string full = callable.s + "." + callable.name;
      if (full == "collections.OrderedDict" || full == "builtins.dict") return make(Obj::Dict);
      if (full == "torch._utils._rebuild_tensor_v2" || full == "torch._utils._rebuild_tensor") {
        if (args.items.size() < 4 || args.items[0]->kind != Obj::Storage) throw PickleError("malformed tensor");
        auto v = make(Obj::Tensor);
        v->tensor.storage = args.items[0]->storage;
        v->tensor.offset = args.items[1]->i + v->tensor.storage.view_offset;
        v->tensor.shape = ints(*args.items[2]);
        v->tensor.stride = ints(*args.items[3]);
        if (v->tensor.shape.size() != v->tensor.stride.size()) throw PickleError("tensor size and stride differ");
        return v;
      }
      if (full == "torch._utils._rebuild_parameter" || full == "torch._utils._rebuild_parameter_with_state") {
        if (args.items.empty()) throw PickleError("malformed parameter");
        return args.items[0];
      }
    }
    return make(Obj::Other);
  }

  const std::byte* p_;
  const std::byte* end_;
  std::vector<Val> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::size_t, Val> memo_;
};

// The tensors of a state dict, nested dicts flattened with ".".
void collect(const Obj& dict, const std::string& prefix, std::vector<std::pair<std::string, TensorRef>>& out) {
  for (const auto& [key, value] : dict.entries) {
    if (key->kind != Obj::Str) continue;
    if (value->kind == Obj::Tensor) out.emplace_back(prefix + key->s, value->tensor);
    if (value->kind == Obj::Dict) collect(*value, prefix + key->s + ".", out);
  }
}

// ---- zip archive (central directory, zip64 included) ----

struct ZipEntry {
  std::uint64_t offset = 0;  // of the data
  std::uint64_t size = 0;
};

std::uint16_t u16(const std::byte* p) { return load_le<std::uint16_t>(p); }
std::uint32_t u32(const std::byte* p) { return load_le<std::uint32_t>(p); }
std::uint64_t u64(const std::byte* p) { return load_le<std::uint64_t>(p); }

}  // namespace

class WeightsReader {
 public:
  explicit WeightsReader(const std::filesystem::path& file) {
    w_.file_ = file;
    w_.storage_ = std::make_shared<Weights::Storage>();
  }

  Weights read() {
    map_file();
    const std::byte* d = w_.storage_->data;
    const std::size_t n = w_.storage_->size;
    try {
      if (n >= 4 && u32(d) == 0x04034b50) {
        read_torch_zip();
      } else if (n >= 2 && static_cast<unsigned char>(d[0]) == 0x80) {
        read_torch_legacy();
      } else {
        read_safetensors();
      }
    } catch (const PickleError& e) {
      fail(std::string("not a readable PyTorch checkpoint: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
      fail(std::string("not a readable safetensors file: ") + e.what());
    }
    return std::move(w_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw WeightsError(w_.file_.string() + ": " + why); }

  void map_file() {
    const int fd = ::open(w_.file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
      ::close(fd);
      fail("empty or unreadable file");
    }
    void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) fail(std::string("cannot map: ") + std::strerror(errno));
    w_.storage_->data = static_cast<const std::byte*>(p);
    w_.storage_->size = static_cast<std::size_t>(st.st_size);
  }

  std::span<const std::byte> bytes() const { return {w_.storage_->data, w_.storage_->size}; }

  void read_safetensors() {
    const auto all = bytes();
    if (all.size() < 8) fail("too short for a safetensors file");
    const std::uint64_t header_size = u64(all.data());
    if (header_size > all.size() - 8 || header_size < 2) fail("not a safetensors file (bad header length)");
    const std::string_view text(reinterpret_cast<const char*>(all.data() + 8), header_size);
    if (text.front() != '{') fail("not a safetensors file");
    const Json header = Json::parse(text);
    const std::size_t base = 8 + header_size;
    for (const auto& [name, info] : header.items()) {
      if (name == "__metadata__") {
        for (const auto& [k, v] : info.items()) {
          if (v.is_string()) w_.metadata_[k] = v.get<std::string>();
        }
        continue;
      }
      const auto dtype = dtype_from_name(info.at("dtype").get<std::string>());
      if (!dtype) fail("tensor " + name + " has the unsupported dtype " + info.at("dtype").get<std::string>());
      Tensor t;
      t.name = name;
      t.dtype = *dtype;
      for (const auto& d : info.at("shape")) {
        const auto v = d.get<std::int64_t>();
        if (v < 0) fail("tensor " + name + " has a negative dimension");
        t.shape.push_back(v);
      }
      const auto begin = info.at("data_offsets").at(0).get<std::uint64_t>();
      const auto end = info.at("data_offsets").at(1).get<std::uint64_t>();
      if (end < begin || end > all.size() - base) fail("tensor " + name + " lies outside the file");
      if (end - begin != static_cast<std::uint64_t>(t.numel()) * dtype_size(t.dtype))
        fail("tensor " + name + " has " + std::to_string(end - begin) + " bytes for its shape");
      t.bytes = all.subspan(base + begin, end - begin);
      w_.tensors_.push_back(std::move(t));
    }
  }

  std::unordered_map<std::string, ZipEntry> zip_entries() const {
    const auto all = bytes();
    const std::size_t n = all.size();
    if (n < 22) fail("truncated zip archive");
    std::size_t eocd = std::string::npos;
    for (std::size_t i = n - 22 + 1; i-- > 0 && n - i <= 22 + 65535;) {
      if (u32(all.data() + i) == 0x06054b50) {
        eocd = i;
        break;
      }
    }
    if (eocd == std::string::npos) fail("truncated zip archive (no end record)");
    std::uint64_t count = u16(all.data() + eocd + 10);
    std::uint64_t cd = u32(all.data() + eocd + 16);
    if ((cd == 0xFFFFFFFF || count == 0xFFFF) && eocd >= 20 && u32(all.data() + eocd - 20) == 0x07064b50) {
      const std::uint64_t z64 = u64(all.data() + eocd - 20 + 8);
      if (z64 + 56 > n || u32(all.data() + z64) != 0x06064b50) fail("damaged zip64 end record");
      count = u64(all.data() + z64 + 32);
      cd = u64(all.data() + z64 + 48);
    }
    std::unordered_map<std::string, ZipEntry> entries;
    std::uint64_t p = cd;
    for (std::uint64_t k = 0; k < count; ++k) {
      if (p + 46 > n || u32(all.data() + p) != 0x02014b50) fail("damaged zip central directory");
      const std::byte* h = all.data() + p;
      const std::uint16_t method = u16(h + 10);
      std::uint64_t csize = u32(h + 20);
      std::uint64_t usize = u32(h + 24);
      const std::uint16_t name_len = u16(h + 28);
      const std::uint16_t extra_len = u16(h + 30);
      const std::uint16_t comment_len = u16(h + 32);
      std::uint64_t local = u32(h + 42);
      if (p + 46 + name_len + extra_len > n) fail("damaged zip central directory");
      std::string name(reinterpret_cast<const char*>(h + 46), name_len);
      // zip64 extra field: the 64-bit values of the fields that read 0xFFFFFFFF
      for (std::size_t e = 0; e + 4 <= extra_len;) {
        const std::byte* x = h + 46 + name_len + e;
        const std::uint16_t id = u16(x);
        const std::uint16_t len = u16(x + 2);
        if (id == 0x0001) {
          std::size_t at = 4;
          auto next = [&](std::uint64_t& field) {
            if (field == 0xFFFFFFFF && at + 8 <= 4u + len) {
              field = u64(x + at);
              at += 8;
            }
          };
          next(usize);
          next(csize);
          next(local);
        }
        e += 4 + len;
      }
      if (method != 0) fail("zip entry " + name + " is compressed; PyTorch checkpoints store entries uncompressed");
      if (local + 30 > n || u32(all.data() + local) != 0x04034b50) fail("damaged zip entry " + name);
      const std::uint64_t data = local + 30 + u16(all.data() + local + 26) + u16(all.data() + local + 28);
      if (data + usize > n || usize != csize) fail("zip entry " + name + " lies outside the file");
      entries[name] = {data, usize};
      p += 46 + name_len + extra_len + comment_len;
    }
    return entries;
  }

  void read_torch_zip() {
    const auto entries = zip_entries();
    std::string prefix;
    const ZipEntry* pkl = nullptr;
    for (const auto& [name, entry] : entries) {
      if (name == "data.pkl" || name.ends_with("/data.pkl")) {
        prefix = name.substr(0, name.size() - 8);
        pkl = &entry;
        break;
      }
    }
    if (pkl == nullptr) fail("zip archive without data.pkl (not a PyTorch checkpoint)");
    Unpickler up(w_.storage_->data + pkl->offset, pkl->size);
    const Val root = up.run();
    build_tensors(*root, [&](const StorageRef& s) -> std::span<const std::byte> {
      auto it = entries.find(prefix + "data/" + s.key);
      if (it == entries.end()) fail("storage " + s.key + " is missing from the archive");
      return bytes().subspan(it->second.offset, it->second.size);
    });
  }

  void read_torch_legacy() {
    const auto all = bytes();
    Unpickler up(all.data(), all.size());
    // torch's file magic, 0x1950a86a20f9469cfc6c, little-endian
    static const std::string magic_bytes("\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 10);
    const Val magic = up.run();
    if (magic->kind != Obj::Bytes || magic->s != magic_bytes) fail("a pickle file, but not a PyTorch checkpoint");
    up.run();  // protocol version
    up.run();  // system information
    const std::byte* after_sys = up.position();
    Unpickler main(after_sys, static_cast<std::size_t>(all.data() + all.size() - after_sys));
    const Val root = main.run();
    Unpickler keys_reader(main.position(), static_cast<std::size_t>(all.data() + all.size() - main.position()));
    const Val keys = keys_reader.run();
    if (keys->kind != Obj::List) fail("older PyTorch checkpoint without its storage list");
    // The storages follow in the listed order, each as its element count
    // (int64) and its bytes; their element sizes come from the tensors.
    std::unordered_map<std::string, DType> dtypes;
    std::vector<std::pair<std::string, TensorRef>> refs;
    if (root->kind == Obj::Dict) collect(*root, "", refs);
    for (const auto& [name, ref] : refs) dtypes[ref.storage.key] = ref.storage.dtype;
    std::unordered_map<std::string, std::span<const std::byte>> storages;
    const std::byte* p = keys_reader.position();
    const std::byte* end = all.data() + all.size();
    for (const Val& key : keys->items) {
      if (end - p < 8) fail("older PyTorch checkpoint ends inside its storages");
      const auto count = load_le<std::int64_t>(p);
      p += 8;
      auto it = dtypes.find(key->s);
      const std::size_t size = it == dtypes.end() ? 1 : dtype_size(it->second);
      if (count < 0 || static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(end - p) / size)
        fail("older PyTorch checkpoint ends inside its storages");
      if (it == dtypes.end()) fail("storage " + key->s + " belongs to no tensor");
      const std::size_t n = static_cast<std::size_t>(count) * size;
      storages[key->s] = {p, n};
      p += n;
    }
    build_tensors(*root, [&](const StorageRef& s) -> std::span<const std::byte> {
      auto it = storages.find(s.key);
      if (it == storages.end()) fail("storage " + s.key + " is missing from the checkpoint");
      return it->second;
    });
  }

  template <typename StorageBytes>
  void build_tensors(const Obj& root, StorageBytes storage_bytes) {
    if (root.kind != Obj::Dict) fail("the checkpoint holds no state dict");
    std::vector<std::pair<std::string, TensorRef>> refs;
    collect(root, "", refs);
    for (const auto& [name, ref] : refs) {
      const std::span<const std::byte> storage = storage_bytes(ref.storage);
      const std::size_t size = dtype_size(ref.storage.dtype);
      Tensor t;
      t.name = name;
      t.dtype = ref.storage.dtype;
      t.shape = ref.shape;
      const std::int64_t numel = t.numel();
      // the furthest element the view reaches must lie in the storage
      std::int64_t last = ref.offset;
      bool contiguous = true;
      std::int64_t expected = 1;
      for (std::size_t d = ref.shape.size(); d-- > 0;) {
        if (ref.shape[d] < 0 || ref.stride[d] < 0) fail("tensor " + name + " has a negative size or stride");
        if (ref.shape[d] > 1 && ref.stride[d] != expected) contiguous = false;
        if (ref.shape[d] > 0) last += (ref.shape[d] - 1) * ref.stride[d];
        expected *= ref.shape[d];
      }
      if (ref.offset < 0 || (numel > 0 && static_cast<std::uint64_t>(last + 1) * size > storage.size()))
        fail("tensor " + name + " reaches past its storage");
      if (numel == 0) {
        t.bytes = {};
      } else if (contiguous) {
        t.bytes = storage.subspan(static_cast<std::size_t>(ref.offset) * size, static_cast<std::size_t>(numel) * size);
      } else {
        auto buffer = std::make_unique<std::byte[]>(static_cast<std::size_t>(numel) * size);
        std::vector<std::int64_t> index(ref.shape.size(), 0);
        for (std::int64_t k = 0; k < numel; ++k) {
          std::int64_t at = ref.offset;
          for (std::size_t d = 0; d < index.size(); ++d) at += index[d] * ref.stride[d];
          std::memcpy(buffer.get() + k * static_cast<std::int64_t>(size),
                      storage.data() + at * static_cast<std::int64_t>(size), size);
          for (std::size_t d = index.size(); d-- > 0;) {
            if (++index[d] < ref.shape[d]) break;
            index[d] = 0;
          }
        }
        t.bytes = {buffer.get(), static_cast<std::size_t>(numel) * size};
        w_.storage_->owned.push_back(std::move(buffer));
      }
      w_.tensors_.push_back(std::move(t));
    }
  }

  Weights w_;
};

Weights Weights::load(const std::filesystem::path& file) { return WeightsReader(file).read(); }

}  // namespace bexlo::ml
