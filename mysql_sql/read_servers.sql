SELECT i_server_id, b_server_active, i_server_udpport, s_server_name
FROM vx2_servers
ORDER BY i_server_id;
