INSERT INTO vx2_channels (i_channel_server_id, i_channel_parent_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (:iServerID, :iParentID, :sName, :sTopic,
  :sDescription, :sPassword, :iCodec, :iMaxUsers, :iOrder,
  :bModerated, :bHierarchical, :bDefault, :dtCreated);
