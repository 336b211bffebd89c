#ifndef DRIVER_ALGO_MODEL_DNAMODELAPPLY_H
#define DRIVER_ALGO_MODEL_DNAMODELAPPLY_H

// The category tables of the germline model filter. Its tree models take
// numbers only, so the text features of a record (INFO AC, the alleles, the
// repeat unit and two combined texts) and the INFO flag DB enter a feature
// row as codes. The tables are fixed: the models were trained on exactly
// these codes.
//
//   DNAModelApply::EncoderSet snp;
//   buildSnpEncoders(snp);
//   snp.alt.encode("A,C");   // 1
//   snp.alt.encode("A,C,G"); // 16: not in the table, one past the last code

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class DNAModelApply {
 public:
  // A key's code is the position of its first occurrence in the key list;
  // any other key gets the number of distinct keys. Text keys compare
  // exactly, case included.
  template <typename Key>
  class Encoder {
   public:
    Encoder() = default;
    explicit Encoder(std::vector<Key> keys) : keys_(std::move(keys)) {
      for (size_t i = 0; i < keys_.size(); ++i) codes_.emplace(keys_[i], static_cast<int32_t>(i));
    }
    virtual ~Encoder() = default;

    int32_t encode(const Key& key) const {
      auto it = codes_.find(key);
      return it == codes_.end() ? static_cast<int32_t>(codes_.size()) : it->second;
    }
    const std::vector<Key>& keys() const { return keys_; }

   private:
    std::vector<Key> keys_;
    std::map<Key, int32_t> codes_;
  };

  // The encoders of one model type; the SNP set uses refAlt and acMleaf, the
  // INDEL set ru (the others stay empty).
  struct EncoderSet {
    Encoder<std::string> ac;
    Encoder<bool> db;
    Encoder<std::string> ref;
    Encoder<std::string> alt;
    Encoder<std::string> refAlt;
    Encoder<std::string> acMleaf;
    Encoder<std::string> ru;
  };
};

void buildSnpEncoders(DNAModelApply::EncoderSet& set);
void buildIndelEncoders(DNAModelApply::EncoderSet& set);

#endif
