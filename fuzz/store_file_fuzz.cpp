// Loading and unpacking a store from any bytes, through a store file held in memory. Each
// input is read three ways: as the enciphered file itself; as the deciphered text, which
// the target enciphers, so that inputs with the check text and trailer in place reach the
// payload; and as a payload of 16-bit units, unpacked directly. A store that loads saves and
// loads again to the same record.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "local/key_source.h"
#include "local/memory_record.h"
#include "local/store_file.h"
#include "util/coding.h"
#include "util/store_cipher.h"

namespace tarvimo::fuzz {
namespace {

// One store, open for the whole run, whose file is the memory the target fills.
struct OpenStore {
  OpenStore() : keys(KeySource::FromBuild()), file(std::make_shared<MemoryFile>()) {
    UsePrivateMachine();
    store = std::make_unique<CStoreFile>(keys, DriveRootOfLetter, MemoryOpener(file));
    Check(store->Create(StickOnDriveE(), PackRecord(MemoryRecord{})) ==
              CStoreFile::CreateOutcome::kCreated,
          "the store in memory is made");
  }
  std::shared_ptr<const KeySource> keys;
  std::shared_ptr<MemoryFile> file;
  std::unique_ptr<CStoreFile> store;
};

void Unpack(const Units& payload) {
  MemoryRecord record;
  if (!UnpackRecord(payload, record)) {
    Check(record == MemoryRecord{}, "a payload that does not unpack leaves a new record");
    return;
  }
  Check(record.magic == MemoryRecord::kMagic, "an unpacked record has the magic");
  if (payload.size() >= MemoryRecord::kHeaderUnits) {
    const Units packed = PackRecord(record);
    Check(packed.size() == payload.size(), "a record packs to its payload's length");
    if (payload[0] == MemoryRecord::kMagic) Check(packed == payload, "the payload packs back");
  } else {
    Check(record.words.empty(), "a short payload has no words");
  }
}

void LoadAndSave(OpenStore& open) {
  Units payload;
  if (!open.store->Load(&payload)) {
    Check(open.store->IsOpen(), "a failed load leaves the store open");
    return;
  }
  Unpack(payload);
  MemoryRecord record;
  UnpackRecord(payload, record);
  if (payload.size() > CStoreFile::kMaxPayloadUnits) return;
  Check(open.store->Save(PackRecord(record)), "a loaded store saves");
  Units again;
  Check(open.store->Load(&again), "a saved store loads");
  MemoryRecord reloaded;
  UnpackRecord(again, reloaded);
  Check(reloaded == record, "a saved record loads back unchanged");
}

}  // namespace
}  // namespace tarvimo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvimo;
  using namespace tarvimo::fuzz;
  static OpenStore open;

  open.file->bytes.assign(data, data + size);
  LoadAndSave(open);

  open.file->bytes.assign(data, data + size);
  EncipherBuffer(open.keys->Cipher(), open.file->bytes.data(), open.file->bytes.size());
  LoadAndSave(open);

  Units units(size / 2);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = DecodeFixed16(data + 2 * i);
  Unpack(units);
  return 0;
}
