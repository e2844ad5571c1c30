DELETE FROM vx2_channel_privileges
WHERE i_cp_server_id = :iServerID AND i_cp_client_id = :iClientID AND i_cp_channel_id = :iChannelID;
