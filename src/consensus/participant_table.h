// The participants with work-proof scores: a list in order of first appearance (settlement and
// ranking walk it in that order) beside an index by address, so that crediting a proof costs a
// look-up rather than a scan of everyone who ever proved work.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "consensus/records.h"
#include "core/records/address.h"

namespace orvane::consensus {

// The most participants an engine keeps. A proof costs its maker only a key pair, so anyone can
// bring proofs for fresh participants; past this many, such proofs pass their checks but start no
// new participant, and every engine copy stays bounded.
inline constexpr std::size_t kMaxParticipants = 4096;

class ParticipantTable {
 public:
  using List = std::vector<ParticipantScore>;

  ParticipantTable() = default;
  ParticipantTable(List list);  // NOLINT: a list stands for its table
  ParticipantTable& operator=(List list);

  // The first participant with the address; null when there is none. The address of an entry
  // is its key: change the other fields through these, never the address.
  ParticipantScore* find(const core::Address& address);
  const ParticipantScore* find(const core::Address& address) const;

  // Appends a participant whose address the table does not hold yet; false, with nothing
  // changed, when it holds kMaxParticipants already.
  bool add(ParticipantScore participant);
  // Appends as it stands, duplicates and all, past the bound too: for seeding and tests.
  void push_back(ParticipantScore participant);
  void clear();

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  bool full() const { return list_.size() >= kMaxParticipants; }
  const List& list() const { return list_; }

  List::iterator begin() { return list_.begin(); }
  List::iterator end() { return list_.end(); }
  List::const_iterator begin() const { return list_.begin(); }
  List::const_iterator end() const { return list_.end(); }
  ParticipantScore& operator[](std::size_t i) { return list_[i]; }
  const ParticipantScore& operator[](std::size_t i) const { return list_[i]; }
  ParticipantScore& at(std::size_t i) { return list_.at(i); }
  const ParticipantScore& at(std::size_t i) const { return list_.at(i); }
  ParticipantScore& front() { return list_.front(); }
  const ParticipantScore& front() const { return list_.front(); }
  ParticipantScore& back() { return list_.back(); }
  const ParticipantScore& back() const { return list_.back(); }

  friend bool operator==(const ParticipantTable& a, const ParticipantTable& b) {
    return a.list_ == b.list_;
  }

 private:
  void reindex();

  List list_;
  std::map<core::Address, std::size_t> index_;  // the first position of each address
};

}  // namespace orvane::consensus
