SELECT day, COUNT(*) AS events, SUM(amount) AS amount
FROM (SELECT l_shipdate AS day, l_extendedprice AS amount FROM read_parquet('@DATA@/lineitem.parquet')
      UNION ALL
      SELECT o_orderdate, o_totalprice FROM read_parquet('@DATA@/orders.parquet')) AS u
GROUP BY day
ORDER BY day
