SELECT i_channel_id, i_channel_parent_id, s_channel_name, s_channel_topic, s_channel_description,
  s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, dt_channel_created,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default
FROM vx2_channels
WHERE i_channel_server_id = :iServerID AND i_channel_id = :iChannelID;
