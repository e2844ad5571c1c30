DELETE FROM vx2_channels
WHERE i_channel_server_id = :iServerID AND i_channel_id = :iChannelID;
