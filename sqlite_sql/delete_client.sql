DELETE FROM vx2_channel_privileges
WHERE i_cp_client_id IN (SELECT i_client_id FROM vx2_clients
                         WHERE i_client_server_id = :iServerID AND i_client_id = :iClientID);
DELETE FROM vx2_clients
WHERE i_client_server_id = :iServerID AND i_client_id = :iClientID;
