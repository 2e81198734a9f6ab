#include "consensus/participant_table.h"

#include <cassert>
#include <utility>

namespace orvane::consensus {

ParticipantTable::ParticipantTable(List list) : list_(std::move(list)) { reindex(); }

ParticipantTable& ParticipantTable::operator=(List list) {
  list_ = std::move(list);
  reindex();
  return *this;
}

void ParticipantTable::reindex() {
  index_.clear();
  // emplace keeps the first position of a repeated address, the one a scan would find.
  for (std::size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i].address, i);
}

ParticipantScore* ParticipantTable::find(const core::Address& address) {
  return const_cast<ParticipantScore*>(std::as_const(*this).find(address));
}

const ParticipantScore* ParticipantTable::find(const core::Address& address) const {
  const auto it = index_.find(address);
  if (it == index_.end()) return nullptr;
  // An entry's address is its key in the index: a caller that changed it through find() would
  // leave the index pointing at another participant.
  assert(it->second < list_.size() && list_[it->second].address == address);
  return &list_[it->second];
}

bool ParticipantTable::add(ParticipantScore participant) {
  if (full()) return false;
  push_back(std::move(participant));
  return true;
}

void ParticipantTable::push_back(ParticipantScore participant) {
  index_.emplace(participant.address, list_.size());
  list_.push_back(std::move(participant));
}

void ParticipantTable::clear() {
  list_.clear();
  index_.clear();
}

}  // namespace orvane::consensus
