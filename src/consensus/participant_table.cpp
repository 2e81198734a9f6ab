#include "consensus/participant_table.h"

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
  const auto it = index_.find(address);
  return it == index_.end() ? nullptr : &list_[it->second];
}

const ParticipantScore* ParticipantTable::find(const core::Address& address) const {
  const auto it = index_.find(address);
  return it == index_.end() ? nullptr : &list_[it->second];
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
