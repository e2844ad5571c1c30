// Loading the stored channels of a virtual server into its channel list when its listener starts.
#include "channelobject_u.h"

#include <memory>

#include "server_storage_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"

namespace {

constexpr int MaxLoadedChannels = 1000;

void FillCommonFields(TChannelRecord& Rec, const TStorageRow& Row) {
  Rec.Created = Row.FieldByName("dt_channel_created").GetAsDateTime();
  Rec.Order = static_cast<uint16_t>(Row.FieldByName("i_channel_order").GetAsInteger());
  Rec.MaxUsers = static_cast<uint16_t>(Row.FieldByName("i_channel_maxusers").GetAsInteger());
  Rec.Description = Row.FieldByName("s_channel_description").GetAsString().substr(0, MaxChannelDescriptionLength);
  Rec.Topic = Row.FieldByName("s_channel_topic").GetAsString();
  Rec.Name = Row.FieldByName("s_channel_name").GetAsString();
  Rec.DBId = Row.FieldByName("i_channel_id").GetAsInteger();
}

}  // namespace

bool TChannels::DBLoadChannels() {
  // Nothing read back from storage is written to it again while it loads.
  Loading = true;
  try {
    std::unique_ptr<TStorageContainer> Rows;
    if (Storage) {
      TStorageLock Guard(*Storage);
      Storage->LoadSQL(SQLDir + "read_channels.sql");
      Storage->SetParamInteger(":iServerID", ServerID);
      Rows = Storage->OpenSQL();
    }
    if (!Rows) {
      Loading = false;
      CreateDefaultChannel();
      return Channels.Count() > 0;
    }

    // Each record the list refuses (a name taken, a parent that may have no subchannels) is dropped.
    auto Add = [this](std::unique_ptr<TChannelRecord> Rec) {
      if (AddChannel(Rec.get()) > 0) Rec.release();
    };

    for (Rows->First(); !Rows->Eof() && Channels.Count() < MaxLoadedChannels; Rows->Next()) {
      const TStorageRow& Row = Rows->CurrentRow();
      if (Row.FieldByName("i_channel_parent_id").GetAsInteger() != -1) continue;
      auto Rec = std::make_unique<TChannelRecord>();
      FillCommonFields(*Rec, Row);
      Rec->Password = TrimText(Row.FieldByName("s_channel_password").GetAsString());
      Rec->Codec = static_cast<uint16_t>(Row.FieldByName("i_channel_codec").GetAsInteger());
      Rec->ParentId = -1;
      Rec->ParentDBId = -1;
      if (Row.FieldByName("b_channel_flag_moderated").GetAsBoolean()) Rec->Flags |= chModerated;
      if (Row.FieldByName("b_channel_flag_hierarchical").GetAsBoolean()) Rec->Flags |= chHierarchical;
      if (Row.FieldByName("b_channel_flag_default").GetAsBoolean()) Rec->Flags |= chDefault;
      Add(std::move(Rec));
    }

    for (Rows->First(); !Rows->Eof() && Channels.Count() < MaxLoadedChannels; Rows->Next()) {
      const TStorageRow& Row = Rows->CurrentRow();
      const int32_t ParentRowId = Row.FieldByName("i_channel_parent_id").GetAsInteger();
      if (ParentRowId <= 0) continue;
      // The parent is the channel loaded from that very row: a row dropped as a duplicate name, or
      // a subchannel row, must not lend its place to another channel of the same name.
      const TChannelRecord* Parent = nullptr;
      for (int I = 0; I < Channels.Count() && !Parent; ++I)
        if (Channels.Items(I)->DBId == ParentRowId) Parent = Channels.Items(I);
      if (!Parent) continue;
      // A subchannel has the parent's codec and flags and no password of its own, whatever its row says.
      auto Rec = std::make_unique<TChannelRecord>();
      FillCommonFields(*Rec, Row);
      Rec->ParentDBId = Parent->DBId;
      Rec->ParentId = Parent->Id;
      Rec->Codec = Parent->Codec;
      Rec->Flags = Parent->Flags;
      Add(std::move(Rec));
    }
  } catch (const std::exception&) {
    // What was loaded stays; a failed load is reported by the result alone.
  }
  Loading = false;
  return Channels.Count() > 0;
}
